#include "ks/local/api.hpp"

#include "ks/base/log.hpp"
#include "ks/local/credentials.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/crypto.h>

#include <fmt/format.h>

namespace ks::local::api {
namespace {

constexpr std::string_view log_target = "ks_local::api";

using ks::http::Request;
using ks::http::Response;

// Visible ASCII and tab only; anything else does not count as the header.
std::optional<std::string_view> plain_header(const ks::http::Headers& headers, std::string_view name) {
    auto value = ks::http::find_header(headers, name);
    if (!value) return std::nullopt;
    // Any control character other than tab, or any byte above 0x7E, makes the header count as
    // absent, so the checks below never compare a partly printable value.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return value;
}

Response not_the_sidecar() {
    return error_response(401, "not the sidecar");
}

Response json_text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

Response list_folders(const ApiState& state, const Request& request) {
    if (!is_sidecar(state, request.headers)) return not_the_sidecar();
    const auto connection = state.service->connection();
    // Before the first set_origin there is no organization, so the list is empty rather than an
    // error.
    if (!connection) return json_text(200, "[]");
    auto body = state.service->folders.compact_json_for(connection->origin.href());
    if (!body) return Response::text(500, std::string(invalid_utf8_text));
    auto r = json_text(200, "");
    r.shared_body = std::move(body);
    return r;
}

// The ask of a body in the exact compact form {"session":"…","folder":"…"} whose texts are
// printable ASCII without escapes (what the sidecar sends), read without a JSON tree; nothing
// for any other body, which the full parser reads.
std::optional<Ask> compact_ask(std::string_view body) {
    // Each call strips `before` and the quoted text after it from the front of body, stopping at
    // the first quote. Example: for {"session":"s1","folder":"/a"} the first call returns s1 and
    // leaves ,"folder":"/a"}. A control character, a non-ASCII byte or a backslash gives up, so
    // any escaped text goes to the full parser.
    const auto text = [&body](std::string_view before) -> std::optional<std::string_view> {
        if (!body.starts_with(before)) return std::nullopt;
        body.remove_prefix(before.size());
        std::size_t end = 0;
        for (; end < body.size() && body[end] != '"'; ++end)
            if (body[end] < 0x20 || body[end] > 0x7E || body[end] == '\\') return std::nullopt;
        if (end == body.size()) return std::nullopt;
        const auto value = body.substr(0, end);
        body.remove_prefix(end + 1);
        return value;
    };
    const auto session = text(R"({"session":")");
    if (!session) return std::nullopt;
    const auto folder = text(R"(,"folder":")");
    // Only the closing brace may remain; trailing white space or a third member also sends the
    // body to the full parser.
    if (!folder || body != "}") return std::nullopt;
    return Ask{std::string(*session), std::string(*folder)};
}

// The ask of a request, or the server's own rejection: 415 without a JSON type, 400 for a body
// that is not JSON, 422 for JSON that is not an ask or that names a member twice anywhere. The
// body is parsed once.
ks::Result<Ask, Response> read_ask_body(const Request& request) {
    // The size limit is checked before the type, so an oversized body is 413 whatever its
    // Content-Type.
    if (request.body.size() > ks::http::default_body_limit) return Response::text(413, "the request body is too large");
    const auto type = request.header("Content-Type");
    if (!type || !ks::http::is_json_content_type(*type))
        return Response::text(415, "expected a request with the header Content-Type: application/json");
    // The fast form names exactly two distinct members, so it needs no check for repeated members.
    if (auto ask = compact_ask(request.body)) return std::move(*ask);
    bool repeated = false;
    // LastWins goes on through a duplicated member and sets `repeated`, so a duplicate gives 422
    // rather than 400. The shape is checked first, so a misshaped body with duplicates gets the
    // shape message.
    auto parsed = ks::json::parse(
        request.body, {.duplicates = ks::json::Duplicates::LastWins, .allow_bom = true, .repeated = &repeated});
    if (!parsed) return Response::text(400, "the request body is not valid JSON");
    auto ask = read_ask(*parsed);
    if (!ask)
        return Response::text(422, "the JSON body is not of the expected shape: the body must hold the texts "
                                   "\"session\" and \"folder\"");
    if (repeated) return Response::text(422, "a member of the body is given twice");
    return std::move(*ask);
}

boost::asio::awaitable<Response> model_credential(const ApiState& state, const Request& request) {
    auto ask = read_ask_body(request);
    // The body is judged before the token, so a bad body gets 413, 415, 400 or 422 even from a
    // caller that is not the sidecar.
    if (!ask) co_return ask.error();
    if (!is_sidecar(state, request.headers)) co_return not_the_sidecar();
    auto connection = state.service->connection();
    if (!connection) co_return error_response(409, "not connected to an organization");
    // The folder must be bound under the current organization's origin; a folder bound only under
    // another origin is refused here too.
    if (!state.service->folders.project_for_folder(connection->origin.href(), ask->folder))
        co_return error_response(403, fmt::format("{} is not a folder bound to a project", ask->folder));

    auto granted = co_await grant_model_credential(*connection, std::move(ask->session));
    if (!granted) {
        const auto& error = granted.error();
        auto text = error.message();
        // Only errors whose logged() is true are warned about, which are the Refused and
        // Unreachable cases; an unknown session or a missing sign-in is only answered.
        if (error.logged()) KS_WARN(log_target, "no model credential", {"err", text});
        co_return error_response(error.status(), text);
    }
    co_return json_text(200, granted_json(*granted));
}

boost::asio::awaitable<Response> chrome_events(const ApiState& state, const Request& request) {
    if (!is_sidecar(state, request.headers)) co_return not_the_sidecar();
    // Waits up to the bridge's events wait when nothing is queued, so this request can stay open
    // for that long.
    auto events = co_await chrome::collect_events(*state.service->bridge, *state.service->clock);
    co_return json_text(200, ks::json::compact(events));
}

Response chrome_send(const ApiState& state, const Request& request) {
    auto parsed = ks::http::json_body(request);
    if (!parsed) return parsed.error();
    if (!is_sidecar(state, request.headers)) return not_the_sidecar();
    // Each outcome gets its own status; only Sent leads to the empty 204 below.
    switch (chrome::send_to_chrome(*state.service->bridge, *parsed)) {
    case chrome::SendOutcome::NotAllowed: return error_response(400, "the sidecar may not send that");
    case chrome::SendOutcome::TooLarge: return error_response(413, "the message is too large for Chrome");
    case chrome::SendOutcome::NotLinked: return error_response(409, "no extension is linked");
    case chrome::SendOutcome::Sent: break;
    }
    Response r;
    r.status = 204;
    return r;
}

Response not_allowed(std::string_view allow) {
    Response r;
    r.status = 405;
    r.headers.push_back({"Allow", std::string(allow)});
    return r;
}

} // namespace

bool is_sidecar(const ApiState& state, const ks::http::Headers& headers) {
    const auto host = plain_header(headers, "Host");
    const auto authorization = plain_header(headers, "Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!host || !authorization || !authorization->starts_with(scheme)) return false;
    const auto presented = authorization->substr(scheme.size());
    constexpr std::string_view loopback = "127.0.0.1:";
    std::array<char, 16> port{};
    const auto [port_end, port_ec] = std::to_chars(port.data(), port.data() + port.size(), state.port);
    (void)port_ec; // 16 characters hold any port
    if (!host->starts_with(loopback) ||
        host->substr(loopback.size()) !=
            std::string_view(port.data(), static_cast<std::size_t>(port_end - port.data())))
        return false;
    const auto& token = state.service->token;
    // Lengths are compared first because CRYPTO_memcmp needs equal sizes; its time does not depend
    // on where the bytes first differ.
    if (presented.size() != token.size()) return false;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

Response error_response(unsigned status, std::string_view text) {
    ks::json::OrderedJson body;
    body["error"] = text;
    return json_text(status, ks::json::compact(body));
}

boost::asio::awaitable<Response> handle_request(ApiState state, Request request) {
    const std::string_view path = request.path, method = request.method;
    if (path == "/v1/model-credential") {
        if (method != "POST") co_return not_allowed("POST");
        co_return co_await model_credential(state, request);
    }
    if (path == "/v1/folders") {
        if (method != "GET") co_return not_allowed("GET");
        co_return list_folders(state, request);
    }
    if (path == "/v1/chrome/events") {
        if (method != "GET") co_return not_allowed("GET");
        co_return co_await chrome_events(state, request);
    }
    if (path == "/v1/chrome/send") {
        if (method != "POST") co_return not_allowed("POST");
        co_return chrome_send(state, request);
    }
    Response r;
    r.status = 404;
    co_return r;
}

// Nothing is logged when serve ends without an error code.
boost::asio::awaitable<void> serve_api(std::shared_ptr<ks::http::Server> server) {
    const auto ec = co_await server->serve();
    if (ec) KS_ERROR(log_target, "the local API stopped", {"err", ec.message()});
}

ks::Result<Endpoint, boost::system::error_code> start_api(std::shared_ptr<Service> service,
                                                          boost::asio::any_io_executor ex) {
    // The port is read from the bound socket; it feeds both the Host check in ApiState and the
    // returned URL.
    auto socket = ks::http::bind_loopback();
    if (!socket) return socket.error();
    const auto port = socket->port();
    ApiState state{service, port};
    ks::http::Router router;
    router.fallback([state](Request request) { return handle_request(state, std::move(request)); });
    auto server = ks::http::Server::adopt(ex, std::move(*socket), std::move(router));
    if (!server) return server.error();
    // The server's shared pointer moves into the detached coroutine, which keeps it alive while it
    // serves.
    boost::asio::co_spawn(ex, serve_api(std::move(*server)), boost::asio::detached);
    auto url = ks::url::Url::parse(fmt::format("http://127.0.0.1:{}/", port));
    if (!url) return make_error_code(boost::system::errc::invalid_argument);
    return Endpoint{std::move(*url), service->token};
}

} // namespace ks::local::api
