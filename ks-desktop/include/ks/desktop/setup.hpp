#pragma once
// Setup: turns the running shell into the desktop application, once, on the GTK thread,
// before any window exists. An error is fatal to the start.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/shell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace ks::desktop {

// The main window's first-page script.
inline constexpr std::string_view main_init_script = "window.__KESTRUNE_DESKTOP__ = true;";

// The main window's first page: the opening view with a saved organization, else the page.
ks::url::Url first_page(bool organization_saved);

// The services and the shared state, the app menu, the "starting" line, the main window, then
// the background tasks; the first failure stops the start.
ks::shell::Result<void> setup(const AppHandle& app, bool updates);

// Gives the main window the kept sign-in of the saved organization, then sends the window
// there unless the organization changed or the window was navigated since `navigations`.
boost::asio::awaitable<void> restore_at_start(ks::url::Url saved, std::shared_ptr<Desktop> desktop,
                                              std::uint64_t navigations);

} // namespace ks::desktop
