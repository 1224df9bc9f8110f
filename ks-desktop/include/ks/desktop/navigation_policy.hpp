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
    OtherApp,    // log that a page asked for another application
    Unasked,     // a phone or mail link without the person's act: nothing opens
};

struct NavigationDecision {
    bool allow = false;
    NavigationAction action = NavigationAction::None;
    friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};

// A navigation about to start, given the organization address at that moment and whether a
// press of the person's waits. A phone or mail link goes to the system only for the person's
// press; a page or a frame that loads one on its own opens nothing. A frame known to be one
// never starts the sign-in.
NavigationDecision decide_navigation(const ks::shell::NavigationRequest& request,
                                     const std::optional<ks::url::Url>& organization, bool pressed);

enum class NewWindowAction {
    None,
    NavigateMain, // load the URL in the main window instead
    OpenOutside,  // hand the URL to open_in_browser
    Unasked,      // a web page of another site, a phone or mail link, that no person asked for:
                  // nothing opens
};

// A page's request for a new window (always refused; this is what else happens). Pages of
// other sites, phone and mail links go outside only for a press of the person's that waits: a
// script or a frame that opens windows on its own would open a browser tab each time, and one
// press opens one.
NewWindowAction decide_new_window(std::string_view url, const std::optional<ks::url::Url>& organization, bool pressed);

enum class PageLoadAction {
    None,
    SendOutside, // open the URL outside and send the main window back
};

// A page load event: a load that starts on a web page that is neither the organization's nor
// the app's own is sent outside. Redirects of a load arrive as further starts.
PageLoadAction decide_page_load(std::string_view url, ks::shell::PageLoadPhase phase,
                                const std::optional<ks::url::Url>& organization);

// Whether a page of another site that the main window starts to load is where the organization
// itself leads: the window reached it on the page-load policy's own way back to the
// organization, or from the page it led to, with no other navigation of the app's and no press
// of the person's since, and no press waited for it (`pressed`: the second click of a
// double-click, made before the first one's page started, is the person's too). Sending it
// away once more would only bring the window back to it.
bool leads_elsewhere(const std::optional<WayHome>& way_home, std::uint64_t navigations, std::uint64_t presses,
                     bool pressed);

// ---- handlers of the main window -------------------------------------------------------------

// A sign-in, a phone or mail link, takes the person's press that waits; a sign-in that took one
// is the person's.
ks::shell::NavigationHandler main_window_navigation(AppHandle app, std::shared_ptr<Desktop> desktop);
// A new window's request that the main window takes in its place is the main window's navigation,
// by the person when a press waits.
ks::shell::NewWindowHandler main_window_new_window(AppHandle app, std::shared_ptr<Desktop> desktop);
// Notes each press of the person's in the main window (see is_press).
ks::shell::PressHandler main_window_press(std::shared_ptr<Desktop> desktop);
// A page of another site goes to the browser and the window back to the organization; when the
// organization leads to such a page itself, the browser gets it once and the window rests on
// the connect view.
ks::shell::PageLoadHandler main_window_page_load(std::shared_ptr<Desktop> desktop);

} // namespace ks::desktop
