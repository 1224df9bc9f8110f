#pragma once
// The main window's policies: which pages it may show, what happens to requests for new
// windows, and what a page that starts loading from elsewhere leads to.
//
// The window keeps to the organization's pages and the app's own pages; the organization's
// /auth/login starts the desktop sign-in instead of loading; phone and mail links go to the
// system; any other web page goes to the system browser while the window returns to the
// organization; links to other applications are refused; no new window is ever created.
//
// Each policy is a pure decision (tested by table) and a handler that carries it out.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/shell/window.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace ks::desktop {

// ---- decisions -------------------------------------------------------------------------------

enum class NavigationAction {
    None,
    SignIn,      // start the desktop sign-in with the URL
    OpenOutside, // hand the URL to open_in_browser (tel, mailto)
    OtherApp,    // log that a page asked for another application (or for a phone or mail
                 // link that nobody clicked)
};

struct NavigationDecision {
    bool allow = false;
    NavigationAction action = NavigationAction::None;
    friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};

// A navigation about to start, given the organization address at that moment. A frame inside
// the page never starts anything outside on its own: phone and mail links go to the system
// only from the main frame or from the person's own action, and a frame known to be one never
// starts the sign-in.
NavigationDecision decide_navigation(const ks::shell::NavigationRequest& request,
                                     const std::optional<ks::url::Url>& organization);

enum class NewWindowAction {
    None,
    NavigateMain, // load the URL in the main window instead
    OpenOutside,  // hand the URL to open_in_browser
};

// A page's request for a new window (always refused; this is what else happens). Phone and mail
// links go to the system only when the person asked for the window.
NewWindowAction decide_new_window(std::string_view url, const std::optional<ks::url::Url>& organization,
                                  bool user_gesture);

enum class PageLoadAction {
    None,
    SendOutside, // open the URL outside and send the main window back
};

// A page load event: a load that starts on a web page that is neither the organization's nor
// the app's own is sent outside. Redirects of a load arrive as further starts.
PageLoadAction decide_page_load(std::string_view url, ks::shell::PageLoadPhase phase,
                                const std::optional<ks::url::Url>& organization);

// ---- handlers of the main window -------------------------------------------------------------

ks::shell::NavigationHandler main_window_navigation(AppHandle app, std::shared_ptr<Desktop> desktop);
// A new window's request that the main window takes in its place is the main window's navigation,
// by the person when the request was theirs.
ks::shell::NewWindowHandler main_window_new_window(AppHandle app, std::shared_ptr<Desktop> desktop);
ks::shell::PageLoadHandler main_window_page_load(std::shared_ptr<Desktop> desktop);

} // namespace ks::desktop
