// The sign-in loopback server: checks, answer pages, router and serve task.
#include <ks/base/log.hpp>
#include <ks/desktop/sign_in/loopback.hpp>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <string_view>

namespace ks::desktop::sign_in {
namespace {

struct Texts {
    std::string_view heading;
    std::string_view text;
};

// NothingWaiting breaks out of the switch, as any unlisted outcome would, and gets the
// nothing-waiting texts below.
Texts texts(Outcome outcome, bool german) {
    switch (outcome) {
    case Outcome::SignedIn:
        return german ? Texts{"Sie sind angemeldet",
                              "Kestrune geht in seinem Fenster weiter. Sie können diesen Tab schließen."}
                      : Texts{"You are signed in", "Kestrune continues in its window. You can close this tab."};
    case Outcome::NotCompleted:
        return german ? Texts{"Die Anmeldung ist nicht abgeschlossen",
                              "Wählen Sie in Kestrune „Abbrechen“ und melden Sie sich erneut an."}
                      : Texts{"The sign-in did not complete", "In Kestrune, choose Cancel and sign in again."};
    case Outcome::NothingWaiting: break;
    }
    return german ? Texts{"Keine Anmeldung offen", "Starten Sie die Anmeldung in Kestrune."}
                  : Texts{"No sign-in is waiting", "Start the sign-in in Kestrune."};
}

} // namespace

bool host_is_loopback(const ks::http::Headers& headers, std::uint16_t port) {
    auto host = ks::http::find_header(headers, "Host");
    if (!host || !visible_ascii(*host)) return false;
    return *host == "127.0.0.1:" + std::to_string(port);
}

// True means German, chosen only when the header, after leading blanks, starts with "de". Quality
// values and later tags are ignored, so "de-CH, en" is German and "en, de" is not.
bool page_language(const ks::http::Headers& headers) {
    auto value = ks::http::find_header(headers, "Accept-Language");
    if (!value || !visible_ascii(*value)) return false;
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v.starts_with("de");
}

// The heading and text are fixed literals, so nothing from the request reaches the HTML, and
// no-store keeps the page out of caches.
ks::http::Response result_page(unsigned status, bool german, Outcome outcome) {
    const Texts t = texts(outcome, german);
    std::string body;
    body += R"(<!doctype html><html lang=")";
    body += german ? "de" : "en";
    body +=
        R"("><meta charset="utf-8"><meta name="viewport" content="width=device-width"><title>Kestrune</title><body style="font:16px system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#1e2a3a"><main style="max-width:28rem;padding:1rem"><h1 style="font-size:1.4rem">)";
    body += t.heading;
    body += "</h1><p>";
    body += t.text;
    body += "</p></main></body></html>";
    return ks::http::Response{
        status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

// Only GET on these two paths is routed, and each handler gets its own copy of state.
ks::http::Router loopback_router(LoopbackState state) {
    ks::http::Router router;
    // The handlers are coroutines that own their arguments: no capture outlives the call.
    router.route("GET", "/auth/complete",
                 [state](ks::http::Request request) { return complete(state, std::move(request)); });
    router.route("GET", "/auth/refused",
                 [state](ks::http::Request request) { return refused(state, std::move(request)); });
    return router;
}

boost::asio::awaitable<void> serve_loopback(ks::http::BoundSocket listener, ks::http::Router router) {
    auto executor = co_await boost::asio::this_coro::executor;
    // adopt takes over the listener bound during setup. If it fails, the task logs the error and
    // ends, and nothing is served.
    auto server = ks::http::Server::adopt(executor, std::move(listener), std::move(router));
    if (!server) {
        KS_ERROR("ks_desktop::sign_in", "the sign-in loopback did not start", {"err", server.error().message()});
        co_return;
    }
    // serve returns only when the server stops, and a stop without an error is not logged.
    auto error = co_await (*server)->serve();
    if (error) KS_ERROR("ks_desktop::sign_in", "the sign-in loopback stopped", {"err", error.message()});
}

} // namespace ks::desktop::sign_in
