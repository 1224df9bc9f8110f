#include "ks/local/credentials.hpp"

#include "ks/base/json.hpp"
#include "ks/base/utf8.hpp"

#include <fmt/format.h>

namespace ks::local {

std::string GrantError::message() const {
    struct Visitor {
        std::string operator()(const UnknownSession& e) const {
            return fmt::format("{} is not one of the sidecar's sessions", e.id);
        }
        std::string operator()(const NotSignedIn&) const { return "not signed in to the organization"; }
        std::string operator()(const Refused& e) const { return "the organization refused: " + e.text; }
        std::string operator()(const Unreachable& e) const { return "the organization did not answer: " + e.text; }
    };
    return std::visit(Visitor{}, kind);
}

unsigned GrantError::status() const {
    switch (kind.index()) {
    case 0: return 400;
    case 1: return 401;
    default: return 502;
    }
}

bool GrantError::logged() const {
    return kind.index() >= 2;
}

std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

namespace {

using Outcome = ks::Result<Granted, GrantError>;

// The outcome of the organization's answer; the grant is kept when there is one.
Outcome from_answer(Connection& connection, const std::string& session_id, std::string token,
                    std::chrono::system_clock::time_point now,
                    const ks::Result<ks::http::ClientResponse, ks::http::Error>& answer) {
    // A failure after the head still has the head's status; only the body is missing.
    if (!answer && !answer.error().after_head()) return GrantError{GrantError::Unreachable{answer.error().text}};
    const unsigned status = answer ? answer->status : *answer.error().status;
    if (status == 401) return GrantError{GrantError::NotSignedIn{}};
    if (status < 200 || status > 299) {
        // A body that could not be read is the empty text.
        const std::string body = answer ? utf8::lossy(answer->body) : std::string();
        return GrantError{GrantError::Refused{fmt::format("{} {}: {}", status, reason_phrase(status), body)}};
    }
    if (!answer) return GrantError{GrantError::Unreachable{answer.error().text}};
    auto granted = read_granted(answer->body);
    if (!granted) return GrantError{GrantError::Unreachable{"error decoding response body"}};

    std::lock_guard lock(connection.grants_mutex);
    std::erase_if(connection.grants, [&](const auto& entry) {
        return !entry.second.granted.expires_at.later_than(now, std::chrono::seconds{0});
    });
    connection.grants.insert_or_assign(session_id, Cached{*granted, std::move(token)});
    return std::move(*granted);
}

std::optional<Granted> reusable(Connection& connection, const std::string& session_id, const std::string& token,
                                std::chrono::system_clock::time_point now) {
    std::lock_guard lock(connection.grants_mutex);
    auto it = connection.grants.find(session_id);
    if (it != connection.grants.end() && it->second.token == token &&
        it->second.granted.expires_at.later_than(now, std::chrono::seconds{60}))
        return it->second.granted;
    return std::nullopt;
}

ks::http::ClientRequest cell_request(const Connection& connection, const std::string& session_id,
                                     const std::string& token) {
    ks::json::OrderedJson body;
    body["session"] = session_id.substr(8);
    ks::http::ClientRequest request;
    request.method = "POST";
    // The origin is a bare http(s) origin, so the join always gives a URL.
    auto url = connection.origin.join(model_credential_path);
    request.url = url ? url->href() : std::string();
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = ks::json::compact(body);
    return request;
}

} // namespace

boost::asio::awaitable<ks::Result<Granted, GrantError>> grant_model_credential(Connection& connection,
                                                                               std::string session_id) {
    Outcome outcome = GrantError{GrantError::NotSignedIn{}};
    if (!is_session_id(session_id)) {
        outcome = GrantError{GrantError::UnknownSession{std::move(session_id)}};
        co_return outcome;
    }
    // Asked for this connection's organization only: a connection left behind by a switch
    // must never carry the new organization's session.
    std::optional<std::string> token = co_await connection.session->session(connection.origin);
    if (!token) co_return outcome;

    const auto now = connection.clock->utc_now();
    if (auto cached = reusable(connection, session_id, *token, now)) {
        outcome = std::move(*cached);
        co_return outcome;
    }
    auto request = cell_request(connection, session_id, *token);
    auto answer = co_await connection.client->send(std::move(request));
    outcome = from_answer(connection, session_id, std::move(*token), now, answer);
    co_return outcome;
}

} // namespace ks::local
