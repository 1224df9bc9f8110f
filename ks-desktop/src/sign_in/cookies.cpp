// The cell's cookies in the main window's web view.
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/shell/async.hpp>

#include <boost/asio/use_awaitable.hpp>

namespace ks::desktop::sign_in {
namespace {

// This compares the scheme only: every other scheme, http included, gets the plain names and no
// Secure flag.
bool is_https(const ks::url::Url& origin) {
    return origin.scheme() == "https";
}

} // namespace

std::string session_cookie_name(const ks::url::Url& origin) {
    return std::string(is_https(origin) ? https_session_cookie_name : http_session_cookie_name);
}

std::string sign_in_cookie_name(const ks::url::Url& origin) {
    // The __Host- prefixed name is used only for https origins.
    return is_https(origin) ? "__Host-ks_sign_in" : "ks_sign_in";
}

// Every session cookie is HttpOnly, SameSite Lax and scoped to path /. Secure is set only over
// https, and Domain only when the origin has a host.
ks::shell::Cookie session_cookie(const ks::url::Url& origin, std::string value) {
    ks::shell::Cookie cookie;
    cookie.name = session_cookie_name(origin);
    cookie.value = std::move(value);
    cookie.path = "/";
    if (origin.has_host()) cookie.domain = std::string(origin.hostname());
    cookie.http_only = true;
    cookie.same_site = ks::shell::SameSite::Lax;
    if (is_https(origin)) cookie.secure = true;
    return cookie;
}

boost::asio::awaitable<ks::shell::Result<std::vector<ks::shell::Cookie>>>
cookies_for_url_blocking(ks::shell::WindowHandle window, ks::url::Url url) {
    // These helpers turn the shell's callback calls into awaitables, and each takes its window
    // handle by value so the coroutine owns it.
    co_return co_await ks::shell::async_cookies(std::move(window), url.href(), boost::asio::use_awaitable);
}

boost::asio::awaitable<ks::shell::Result<void>> set_cookie_blocking(ks::shell::WindowHandle window,
                                                                    ks::shell::Cookie cookie) {
    co_return co_await ks::shell::async_set_cookie(std::move(window), std::move(cookie), boost::asio::use_awaitable);
}

boost::asio::awaitable<ks::shell::Result<void>> delete_cookie_blocking(ks::shell::WindowHandle window,
                                                                       ks::shell::Cookie cookie) {
    co_return co_await ks::shell::async_delete_cookie(std::move(window), std::move(cookie), boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<void>> set_session_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin,
                                                          ks::shell::Cookie cookie) {
    // The main window is looked up by label on each call; once it is closed this fails at once.
    auto window = desktop->app->window(main_label);
    if (!window) co_return Failure{"the window is gone"};
    // The name and value are copied before the cookie is moved into the set call, because the
    // check below compares against them.
    const std::string value = cookie.value;
    const std::string name = session_cookie_name(origin);
    auto set = co_await set_cookie_blocking(window, std::move(cookie));
    if (!set) co_return Failure{set.error().message()};
    // The store answers requests in their order: this read sees the cookie just set.
    auto cookies = co_await cookies_for_url_blocking(std::move(window), std::move(origin));
    if (!cookies) co_return Failure{cookies.error().message()};
    // Success needs a match on both name and value, so an older session under the same name does
    // not count.
    for (const auto& c : *cookies)
        if (c.name == name && c.value == value) co_return Result<void>();
    co_return Failure{"the web view did not keep the session"};
}

} // namespace ks::desktop::sign_in
