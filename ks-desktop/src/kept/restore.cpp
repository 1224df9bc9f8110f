// Giving a kept sign-in back to the main window, at start and on connect to an organization.
#include <ks/base/http_client.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/cookies.hpp>

#include <chrono>
#include <exception>

namespace ks::desktop::kept {
namespace {

constexpr std::string_view log_target = "ks_desktop::kept";
// Each of the restore's two requests ends after this long.
constexpr std::chrono::milliseconds request_limit{10'000};

// A cookie the web view keeps on disk across restarts: one with an expiry date or a Max-Age.
bool kept_on_disk(const ks::shell::Cookie& cookie) {
    const bool dated = cookie.expires && std::holds_alternative<std::chrono::sys_seconds>(*cookie.expires);
    return dated || cookie.max_age.has_value();
}

// Either of the session cookie's names, whatever the origin's scheme.
bool is_session_name(std::string_view name) {
    return name == sign_in::https_session_cookie_name || name == sign_in::http_session_cookie_name;
}

ks::http::ClientRequest bearer_request(std::string method, const ks::url::Url& url, const std::string& session) {
    ks::http::ClientRequest request;
    request.method = std::move(method);
    request.url = url.href();
    request.headers = {{"Authorization", "Bearer " + session}};
    request.timeout = request_limit;
    // Both answers count by their status alone; whatever body follows is not waited for.
    request.head_only = true;
    return request;
}

// Asks the cell to end a session the web view left on disk; logs its own failure.
boost::asio::awaitable<void> end_session(std::shared_ptr<ks::http::Client> client, ks::url::Url origin,
                                         std::string session) {
    auto logout = origin.join("/auth/logout");
    if (!logout) co_return;
    auto request = bearer_request("POST", *logout, session);
    auto answer = co_await client->send(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299)
        KS_WARN(log_target, "a sign-in left on disk could not be ended at the organization");
}

// True only when the cell answers the check of the kept session with 401 or 403.
boost::asio::awaitable<bool> is_rejected(std::shared_ptr<ks::http::Client> client, ks::url::Url origin,
                                         std::string session) {
    auto me = origin.join("/api/me");
    if (!me) co_return false;
    auto request = bearer_request("GET", *me, session);
    auto answer = co_await client->send(std::move(request));
    co_return answer && (answer->status == 401 || answer->status == 403);
}

} // namespace

boost::asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, ks::url::Url origin) {
    auto window = desktop->app->window(main_label);
    if (!window) co_return;

    // A session the web view kept on disk is ended at the cell and taken out of the web view.
    auto cookies = co_await sign_in::cookies_for_url_blocking(window, origin);
    if (cookies) {
        const ks::shell::Cookie* on_disk = nullptr;
        for (const auto& cookie : *cookies) {
            if (is_session_name(cookie.name) && kept_on_disk(cookie)) {
                on_disk = &cookie;
                break;
            }
        }
        if (on_disk) {
            co_await end_session(desktop->client, origin, on_disk->value);
            auto deleted = co_await sign_in::delete_cookie_blocking(window, *on_disk);
            if (!deleted) KS_WARN(log_target, "a sign-in the web view kept on disk could not be taken out");
        }
    }

    std::optional<std::string> session;
    try {
        session = co_await read_kept_blocking(desktop, origin);
    } catch (...) {
        ks::log::write_dropped(ks::log::Level::Warn, log_target, "the kept sign-in could not be read",
                               std::current_exception());
        session.reset();
    }
    if (!session) {
        KS_DEBUG(log_target, "no sign-in kept for this organization", {"origin", origin.href()});
        co_return;
    }

    if (co_await is_rejected(desktop->client, origin, *session)) {
        try {
            co_await forget_kept_blocking(desktop, origin);
        } catch (...) {
            // The store logs its own failures; this is a job that ended abnormally.
            ks::log::write_dropped(ks::log::Level::Warn, log_target, "the kept sign-in could not be forgotten",
                                   std::current_exception());
        }
        co_return;
    }

    // The store answers once it has kept the cookie or refused it: a refusal is reported.
    auto cookie = sign_in::session_cookie(origin, *session);
    auto set = co_await sign_in::set_cookie_blocking(std::move(window), std::move(cookie));
    if (!set) KS_WARN(log_target, "the kept sign-in could not be given to the window");
}

} // namespace ks::desktop::kept
