#include "ks/local/credentials.hpp"

#include "ks/base/http_status.hpp"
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

namespace {

using Outcome = ks::Result<Granted, GrantError>;

// A grant is a credential and a date; a larger answer is not read.
constexpr std::uint64_t answer_max_body = 1 << 20;

// The outcome of the organization's answer; the grant is kept when there is one.
Outcome from_answer(Connection& connection, const std::string& session_id, std::string token,
                    std::chrono::system_clock::time_point now,
                    const ks::Result<ks::http::ClientResponse, ks::http::Error>& answer) {
    // A failure after the head still has the head's status; only the body is missing.
    if (!answer && !answer.error().after_head()) return GrantError{GrantError::Unreachable{answer.error().message()}};
    const unsigned status = answer ? answer->status : *answer.error().status;
    if (status == 401) return GrantError{GrantError::NotSignedIn{}};
    if (status < 200 || status > 299) {
        // A body that could not be read is the empty text.
        const std::string body = answer ? utf8::lossy(answer->body) : std::string();
        return GrantError{GrantError::Refused{fmt::format("{}: {}", ks::http::status_text(status), body)}};
    }
    if (!answer) return GrantError{GrantError::Unreachable{answer.error().message()}};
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
    request.max_body = answer_max_body;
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
