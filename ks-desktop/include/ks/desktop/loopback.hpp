#pragma once
// The sign-in loopback server: the small HTTP server on 127.0.0.1 to which the system browser
// comes back at the end of a sign-in, its Host check, its language rule and its answer pages.
#include <ks/base/http_server.hpp>
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ks::desktop::sign_in {

// The kind of answer page.
enum class Outcome : std::uint8_t { SignedIn = 0, NotCompleted = 1, NothingWaiting = 2 };

// What every handler receives: the application handle and the loopback port.
struct LoopbackState {
    AppHandle app;
    std::uint16_t port = 0;
};

// True only when the first Host header is visible ASCII and exactly "127.0.0.1:<port>".
bool host_is_loopback(const ks::http::Headers& headers, std::uint16_t port);

// German (true) when the first Accept-Language header, visible ASCII, begins with "de" after
// leading blanks; English otherwise.
bool page_language(const ks::http::Headers& headers);

// The answer page of an outcome in a language, carrying the given status unchanged.
ks::http::Response result_page(unsigned status, bool german, Outcome outcome);

// The handlers of GET /auth/complete and GET /auth/refused.
ks::http::Response complete(const LoopbackState& state, const ks::http::Request& request);
ks::http::Response refused(const LoopbackState& state, const ks::http::Request& request);

// The loopback router: GET /auth/complete and GET /auth/refused (HEAD alike, without the
// body); 405 for another method on them, 404 for any other path.
ks::http::Router loopback_router(LoopbackState state);

// The serve task: adopts the bound listener into the runtime and serves the router until
// serving fails. Logs "the sign-in loopback did not start" or "the sign-in loopback stopped"
// (target ks_desktop::sign_in) and ends; never throws.
boost::asio::awaitable<void> serve_loopback(ks::http::BoundSocket listener, ks::http::Router router);

} // namespace ks::desktop::sign_in
