#pragma once
// The sign-in loopback server: the small HTTP server on 127.0.0.1 to which the system browser
// comes back at the end of a sign-in, its Host check, its language rule and its answer pages.
#include <ks/base/http_server.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/sign_in/answers.hpp>
#include <ks/shell/cookie.hpp>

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

// GET /auth/complete: completes the fresh waiting attempt at the cell with the browser's
// query and the attempt's sign-in cookie, keeps the session, puts it into the main window and
// sends the window to the cell's target (only while the attempt's organization is still the
// current one). 403 for a foreign Host, 409 without a fresh waiting attempt, 502 (WARN "a
// sign-in handed to the app did not complete") on failure, 200 on success.
boost::asio::awaitable<ks::http::Response> complete(LoopbackState state, ks::http::Request request);

// GET /auth/refused: accepts a refusal that the cell proves with the waiting attempt's sign-in
// cookie, ends the attempt and sends the window and the browser (303) to the cell's sign-in
// page with the code. 403 for a foreign Host, 409 without a fresh waiting attempt, 502 (WARN)
// for a refusal that is not the cell's.
boost::asio::awaitable<ks::http::Response> refused(LoopbackState state, ks::http::Request request);

// The browser's raw query made fit to stand in a URL's query: only bytes a query may not hold
// (controls, space, '"', '#', '<', '>', '\'', DEL and non-ASCII) are percent-encoded;
// everything else, escapes included, stays as it came.
std::string query_for_forwarding(std::string_view raw);

// What the cell's /auth/complete gives: where the main window goes next, and the session.
struct Completion {
    ks::url::Url target;
    std::string session; // never logged
};

// Asks the cell's /auth/complete with the forwarded query and the attempt's sign-in cookie.
// The target falls back to the attempt's origin when the Location does not resolve or leads
// to another origin. Logs nothing.
boost::asio::awaitable<Result<Completion>> complete_at_cell(std::shared_ptr<ks::http::Client> client, Waiting waiting,
                                                            std::string query);

// The origin's "/sign-in" with the one pair refused=<code>.
ks::url::Url refused_url(const ks::url::Url& origin, std::string_view code);

// The loopback router: GET /auth/complete and GET /auth/refused (HEAD alike, without the
// body); 405 for another method on them, 404 for any other path.
ks::http::Router loopback_router(LoopbackState state);

// The serve task: adopts the bound listener into the runtime and serves the router until
// serving fails. Logs "the sign-in loopback did not start" or "the sign-in loopback stopped"
// (target ks_desktop::sign_in) and ends; never throws.
boost::asio::awaitable<void> serve_loopback(ks::http::BoundSocket listener, ks::http::Router router);

} // namespace ks::desktop::sign_in
