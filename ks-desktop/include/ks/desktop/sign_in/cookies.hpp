#pragma once
// The cell's cookies in the main window's web view: their names, the session cookie the app
// sets, and the operations on the web view's cookie store that the sign-in uses.
//
// The store answers on the GTK thread; each operation awaits that answer without holding a
// thread of the runtime or of the blocking pool, and never runs on the GTK thread itself.
// None of them logs.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/sign_in/answers.hpp>
#include <ks/shell/cookie.hpp>
#include <ks/shell/window.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ks::desktop::sign_in {

// The session cookie's two names: with the __Host- prefix over https, without it otherwise.
inline constexpr std::string_view https_session_cookie_name = "__Host-ks_session";
inline constexpr std::string_view http_session_cookie_name = "ks_session";

// https_session_cookie_name when the origin's scheme is exactly https, else
// http_session_cookie_name.
std::string session_cookie_name(const ks::url::Url& origin);
// "__Host-ks_sign_in" when the origin's scheme is exactly https, else "ks_sign_in".
std::string sign_in_cookie_name(const ks::url::Url& origin);

// The session cookie for the origin: the name by the scheme, the value unchanged, Path "/",
// Domain the origin's host (an IPv6 address without its brackets, the form the web view
// matches), HttpOnly, SameSite Lax, Secure only on https (absent otherwise), and no expiry:
// it lives as long as the web view's session.
ks::shell::Cookie session_cookie(const ks::url::Url& origin, std::string value);

// The window's cookies for the URL, in the store's order; or the shell's error.
boost::asio::awaitable<ks::shell::Result<std::vector<ks::shell::Cookie>>>
cookies_for_url_blocking(ks::shell::WindowHandle window, ks::url::Url url);

// Sets the cookie and completes once the store has kept it; a cookie the store refuses is the
// shell's error.
boost::asio::awaitable<ks::shell::Result<void>> set_cookie_blocking(ks::shell::WindowHandle window,
                                                                    ks::shell::Cookie cookie);

// Deletes the cookie named by its name, Domain and Path; completes once the store is done.
boost::asio::awaitable<ks::shell::Result<void>> delete_cookie_blocking(ks::shell::WindowHandle window,
                                                                       ks::shell::Cookie cookie);

// Sets the session cookie in the main window and reads the origin's cookies back: success
// only when a cookie of the session name for the origin's scheme holds the value set.
// Failures: "the window is gone", the shell's error of the set or of the read, "the web view
// did not keep the session".
boost::asio::awaitable<Result<void>> set_session_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin,
                                                          ks::shell::Cookie cookie);

} // namespace ks::desktop::sign_in
