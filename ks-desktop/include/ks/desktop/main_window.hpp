#pragma once
// Small operations that steer the main window.
// All return at once; any thread may call them except where noted.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ks::desktop {

// The label of the main window.
inline constexpr std::string_view main_label = "main";

// The app's own page "index.html" at the app-page origin with the one query pair
// view=<view>: page_url("folders") is "kestrune://app/index.html?view=folders".
ks::url::Url page_url(std::string_view view);
// The page with no view named: "kestrune://app/index.html".
ks::url::Url page_url();
// page_url(view) with attempt=<decimal> appended: "...index.html?view=failed&attempt=0".
ks::url::Url attempt_page_url(std::string_view view, std::uint64_t attempt);

// Counts the navigation (always, also without a main window), then sends the main window to
// url. A refused navigation is logged as "the window did not navigate". Returns the count
// with this navigation, which stays the desktop's `navigations` until the next one.
std::uint64_t navigate_main(Desktop& desktop, const ks::url::Url& url);

// Something goes out of the app on the person's act, or the app itself acts on it (its way back
// to sign-in, a connect): it takes the press that waits for it, if any (see Leaving), and gives
// that press's act.
std::optional<Act> take_press_for_launch(Desktop& desktop, Leaving leaving);

// Un-minimizes the main window, then gives it the focus; nothing without a main window.
void bring_main_forward(const AppHandle& app);

std::optional<ks::url::Url> organization_address(const Desktop& desktop);

// The page after a sign-in that did not succeed: the organization's "/sign-in", or the
// connect view when no organization is set.
void show_start_page(Desktop& desktop);

} // namespace ks::desktop
