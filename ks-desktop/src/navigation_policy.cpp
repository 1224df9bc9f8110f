#include "ks/desktop/navigation_policy.hpp"

#include <ks/base/async.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/browser.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>
#include <ks/shell/pages.hpp>

namespace ks::desktop {
namespace {

constexpr std::string_view log_target = "ks_desktop";
// The organization's sign-in page, which the desktop sign-in takes over.
constexpr std::string_view login_path = "/auth/login";

bool is_web(const ks::url::Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

bool of_organization(const ks::url::Url& url, const std::optional<ks::url::Url>& organization) {
    return organization && ks::url::same_origin(url, *organization);
}

// What a press sends out of the app ends the person's asking for the sign-in before it (a way
// back to sign-in): one press opens one thing.
void note_went_elsewhere(Desktop& desktop, sign_in::Elsewhere where) {
    const auto now = desktop.clock->now();
    desktop.sign_in.with([&](SignIn& sign_in) { sign_in::note_person_went_elsewhere(sign_in, where, now); });
}

void open_outside(ks::shell::App& app, std::string_view url) {
    auto opened = open_in_browser(app, url);
    if (!opened) KS_WARN(log_target, "the system did not open a link", {"err", opened.error()}, {"url", url});
}

// What leaves the app only for the person, asked for without a press: a page of another site by
// its address, a phone or mail link by its scheme alone (its address may carry a message).
void log_unasked(std::string_view text) {
    auto url = ks::url::Url::parse(text);
    if (url && is_web(*url))
        KS_INFO(log_target, "a page asked for a window of another site without a person's act; ignored", {"url", text});
    else if (url)
        KS_INFO(log_target, "a page asked for a phone or mail link without a person's act; ignored",
                {"scheme", url->scheme()});
}

} // namespace

NavigationDecision decide_navigation(const ks::shell::NavigationRequest& request,
                                     const std::optional<ks::url::Url>& organization, bool pressed) {
    auto url = ks::url::Url::parse(request.url);
    if (!url) return {false, NavigationAction::None};
    const auto scheme = url->scheme();
    const bool in_frame = request.main_frame == false;
    if (is_web(*url)) {
        if (of_organization(*url, organization) && url->path() == login_path)
            return {false, in_frame ? NavigationAction::None : NavigationAction::SignIn};
        return {true, NavigationAction::None};
    }
    if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == ks::shell::app_scheme)
        return {true, NavigationAction::None};
    if (scheme == "tel" || scheme == "mailto")
        return {false, pressed ? NavigationAction::OpenOutside : NavigationAction::Unasked};
    return {false, NavigationAction::OtherApp};
}

NewWindowAction decide_new_window(std::string_view text, const std::optional<ks::url::Url>& organization,
                                  bool pressed) {
    auto url = ks::url::Url::parse(text);
    if (!url) return NewWindowAction::None;
    if (is_web(*url)) {
        if (of_organization(*url, organization)) return NewWindowAction::NavigateMain;
        return pressed ? NewWindowAction::OpenOutside : NewWindowAction::Unasked;
    }
    if (url->scheme() == "tel" || url->scheme() == "mailto")
        return pressed ? NewWindowAction::OpenOutside : NewWindowAction::Unasked;
    return NewWindowAction::None;
}

PageLoadAction decide_page_load(std::string_view text, ks::shell::PageLoadPhase phase,
                                const std::optional<ks::url::Url>& organization) {
    if (phase != ks::shell::PageLoadPhase::Started) return PageLoadAction::None;
    auto url = ks::url::Url::parse(text);
    if (!url || !is_web(*url)) return PageLoadAction::None;
    // The app's own pages are no web pages (see is_web): only the organization's stay.
    if (of_organization(*url, organization)) return PageLoadAction::None;
    return PageLoadAction::SendOutside;
}

bool leads_elsewhere(const std::optional<WayHome>& way_home, std::uint64_t navigations, std::uint64_t presses,
                     bool pressed) {
    return !pressed && way_home && way_home->navigation == navigations && way_home->presses == presses;
}

namespace {

// The navigation's decision, with the press it takes: a navigation that leaves the app takes the
// person's latest press, and is the person's when it took one. The engine's own gesture flag is
// not asked: it holds for keys typed into a field too, and a search field that goes to the
// sign-in when its server refuses would open the browser at each letter. Decided and taken at
// once, so that no other request takes the same press.
struct Decided {
    NavigationDecision decision;
    bool persons = false;
};

Decided decide(Desktop& desktop, const ks::shell::NavigationRequest& request) {
    const auto organization = organization_address(desktop);
    const auto now = desktop.clock->now();
    const auto decided = desktop.presses.with([&](Presses& presses) {
        Decided decided{decide_navigation(request, organization, press_waiting(presses, Leaving::Outside, now))};
        const auto action = decided.decision.action;
        if (action == NavigationAction::SignIn)
            decided.persons = take_press(presses, Leaving::SignIn, now).has_value();
        else if (action == NavigationAction::OpenOutside)
            decided.persons = take_press(presses, Leaving::Outside, now).has_value();
        return decided;
    });
    if (decided.decision.action == NavigationAction::OpenOutside)
        note_went_elsewhere(desktop, sign_in::Elsewhere::OtherSite);
    return decided;
}

void carry_out(const AppHandle& app, const ks::shell::NavigationRequest& request, const Decided& decided) {
    switch (decided.decision.action) {
    case NavigationAction::None: break;
    case NavigationAction::SignIn:
        // The sign-in decides for itself whether this request begins an attempt.
        if (auto login = ks::url::Url::parse(request.url))
            ks::async::spawn(
                app->executor(),
                sign_in::request(app, *login, decided.persons ? sign_in::Asker::Person : sign_in::Asker::Page),
                "sign-in request");
        break;
    case NavigationAction::OpenOutside: open_outside(*app, request.url); break;
    case NavigationAction::OtherApp:
        if (auto url = ks::url::Url::parse(request.url))
            KS_INFO(log_target, "a page asked for another app; ignored", {"scheme", url->scheme()});
        break;
    case NavigationAction::Unasked: log_unasked(request.url); break;
    }
}

} // namespace

ks::shell::NavigationHandler main_window_navigation(AppHandle app, std::shared_ptr<Desktop> desktop) {
    return [app = std::move(app), desktop = std::move(desktop)](const ks::shell::NavigationRequest& request) {
        const auto decided = decide(*desktop, request);
        carry_out(app, request, decided);
        return decided.decision.allow;
    };
}

ks::shell::NewWindowHandler main_window_new_window(AppHandle app, std::shared_ptr<Desktop> desktop) {
    return [app = std::move(app), desktop = std::move(desktop)](const ks::shell::NewWindowRequest& request) {
        const auto organization = organization_address(*desktop);
        const auto now = desktop->clock->now();
        // A window that goes outside takes the press that let it: one press, one window.
        const auto action = desktop->presses.with([&](Presses& presses) {
            const auto action =
                decide_new_window(request.url, organization, press_waiting(presses, Leaving::Outside, now));
            if (action == NewWindowAction::OpenOutside) (void)take_press(presses, Leaving::Outside, now);
            return action;
        });
        if (action == NewWindowAction::OpenOutside) note_went_elsewhere(*desktop, sign_in::Elsewhere::OtherSite);
        switch (action) {
        case NewWindowAction::None: break;
        case NewWindowAction::NavigateMain: {
            // The main window's own navigation, decided here while the press that let the
            // request waits: the load that navigate() starts would reach the policy as nobody's.
            const ks::shell::NavigationRequest navigation{request.url, true};
            const auto decided = decide(*desktop, navigation);
            carry_out(app, navigation, decided);
            if (!decided.decision.allow) break;
            if (auto url = ks::url::Url::parse(request.url)) navigate_main(*desktop, *url);
            break;
        }
        case NewWindowAction::OpenOutside: open_outside(*desktop->app, request.url); break;
        case NewWindowAction::Unasked: log_unasked(request.url); break;
        }
    };
}

ks::shell::PressHandler main_window_press(std::shared_ptr<Desktop> desktop) {
    return [desktop = std::move(desktop)](const ks::shell::Press& press) {
        if (!is_press(press)) return;
        const auto now = desktop->clock->now();
        desktop->presses.with([&](Presses& presses) { note_press(presses, now); });
    };
}

ks::shell::PageLoadHandler main_window_page_load(std::shared_ptr<Desktop> desktop) {
    return [desktop = std::move(desktop)](const std::string& url, ks::shell::PageLoadPhase phase) {
        KS_DEBUG(log_target, "page load", {"url", url}, {"event", ks::shell::page_load_phase_name(phase)});
        auto organization = organization_address(*desktop);
        const auto page = ks::url::Url::parse(url);
        const bool organizations = page && of_organization(*page, organization);
        if (phase == ks::shell::PageLoadPhase::Started)
            desktop->presses.with([&](Presses& presses) { note_page_started(presses, organizations); });
        if (phase != ks::shell::PageLoadPhase::Started) {
            // The sign-in's pacing learns from it whether the window stayed signed in.
            if (organizations) {
                const auto now = desktop->clock->now();
                desktop->sign_in.with([&](SignIn& sign_in) {
                    if (phase == ks::shell::PageLoadPhase::Finished)
                        sign_in::note_page_loaded(sign_in, *page, now);
                    else
                        sign_in::note_page_committed(sign_in, *page, now);
                });
            }
        }
        if (decide_page_load(url, phase, organization) != PageLoadAction::SendOutside) return;
        // The page goes out with or without a press. A press that led to it is used up by it: the
        // person asked for this site alone, unless the press led to the organization first, whose
        // page sent the window on here.
        const auto act = take_press_for_launch(*desktop, Leaving::SentAway);
        const bool pressed = act.has_value();
        if (act)
            note_went_elsewhere(*desktop, act->led_to_organization == true ? sign_in::Elsewhere::ByOrganization
                                                                           : sign_in::Elsewhere::OtherSite);
        const auto way_home = desktop->way_home.get();
        const auto presses = desktop->presses.get().count;
        if (organization && !leads_elsewhere(way_home, desktop->navigations.load(), presses, pressed)) {
            open_outside(*desktop->app, url);
            const auto navigation = navigate_main(*desktop, *organization);
            desktop->way_home.set(WayHome{navigation, presses, url});
            return;
        }
        if (organization) {
            // The browser has the page already when the organization leads to it again.
            if (url != way_home->sent) open_outside(*desktop->app, url);
            KS_WARN(log_target, "the organization's address leads to another site", {"url", url},
                    {"origin", organization->href()});
        } else {
            open_outside(*desktop->app, url);
        }
        desktop->way_home.set(std::nullopt);
        navigate_main(*desktop, page_url("connect"));
    };
}

} // namespace ks::desktop
