// The main window's three policies as decision tables.
#include <ks/desktop/navigation_policy.hpp>

#include <gtest/gtest.h>

namespace {

using ks::desktop::decide_navigation;
using ks::desktop::decide_new_window;
using ks::desktop::decide_page_load;
using ks::desktop::NavigationAction;
using ks::desktop::NavigationDecision;
using ks::desktop::NewWindowAction;
using ks::desktop::PageLoadAction;
using ks::shell::PageLoadPhase;
using ks::url::Url;

std::optional<Url> org(std::string_view text) {
    return Url::parse(text);
}

const auto cell_org = org("https://cell.example/");
const auto local_org = org("http://localhost:3000/");
const std::optional<Url> no_org;

TEST(NavigationPolicy, Table) {
    struct Case {
        std::string url;
        std::optional<Url> organization;
        NavigationDecision expected;
    };
    const NavigationDecision allow{true, NavigationAction::None};
    const NavigationDecision sign_in{false, NavigationAction::SignIn};
    const NavigationDecision outside{false, NavigationAction::OpenOutside};
    const NavigationDecision other_app{false, NavigationAction::OtherApp};
    const NavigationDecision refuse{false, NavigationAction::None};
    const std::vector<Case> cases = {
        // No organization: every web page may load.
        {"https://anything.example/auth/login", no_org, allow},
        {"http://cell.example/", no_org, allow},
        // The organization's own pages.
        {"https://cell.example/projects", cell_org, allow},
        {"https://cell.example:443/x", cell_org, allow},
        // Its /auth/login, with or without a query or fragment, starts the sign-in.
        {"https://cell.example/auth/login", cell_org, sign_in},
        {"https://cell.example/auth/login?returnTo=%2Fprojects", cell_org, sign_in},
        {"https://cell.example/auth/login#x", cell_org, sign_in},
        {"https://CELL.example/auth/login", cell_org, sign_in},
        {"http://localhost:3000/auth/login", local_org, sign_in},
        // Only that exact path on that exact origin.
        {"https://cell.example/auth/login/", cell_org, allow},
        {"https://cell.example/auth/login/x", cell_org, allow},
        {"https://cell.example/auth/Login", cell_org, allow},
        {"https://cell.example:8443/auth/login", cell_org, allow},
        {"http://cell.example/auth/login", cell_org, allow},
        {"https://other.example/auth/login", cell_org, allow},
        {"http://localhost:3001/auth/login", local_org, allow},
        // Pages that are not network loads.
        {"about:blank", cell_org, allow},
        {"data:text/html,hi", cell_org, allow},
        {"blob:https://cell.example/123", cell_org, allow},
        {"kestrune://app/index.html?view=connect", cell_org, allow},
        {"kestrune://app/index.html", no_org, allow},
        // Phone and mail go to the system (here for a press; without one, see below).
        {"tel:+4930123", cell_org, outside},
        {"mailto:a@cell.example", no_org, outside},
        {"MAILTO:a@cell.example", cell_org, outside},
        // Other applications are refused.
        {"file:///etc/passwd", cell_org, other_app},
        {"zoommtg://meet/123", cell_org, other_app},
        {"slack://open", no_org, other_app},
        {"javascript:alert(1)", cell_org, other_app},
        // Not a URL at all.
        {"not a url", cell_org, refuse},
    };
    for (const auto& c : cases) {
        auto got = decide_navigation({c.url, true, false}, c.organization, true);
        EXPECT_EQ(got, c.expected) << c.url << " (organization " << (c.organization ? c.organization->href() : "none")
                                   << ")";
    }
}

// Who navigates: the main frame, a frame inside the page, or one the engine does not tell;
// with the engine's gesture flag or without, while a press of the person's waits or not.
TEST(NavigationPolicy, PhoneAndMailGoOutOnlyForThePersonAndFramesStartNoSignIn) {
    struct Case {
        std::string url;
        std::optional<bool> main_frame;
        bool gesture;
        bool pressed;
        NavigationDecision expected;
    };
    const NavigationDecision allow{true, NavigationAction::None};
    const NavigationDecision sign_in{false, NavigationAction::SignIn};
    const NavigationDecision outside{false, NavigationAction::OpenOutside};
    const NavigationDecision unasked{false, NavigationAction::Unasked};
    const NavigationDecision other_app{false, NavigationAction::OtherApp};
    const NavigationDecision refuse{false, NavigationAction::None};
    const std::optional<bool> unknown;
    const std::vector<Case> cases = {
        // Phone and mail: only while a press waits (the click on the link, a button that asks its
        // server first); never a page or a frame on its own, nor for the engine's gesture flag
        // alone, which letters typed into a field raise too.
        {"mailto:a@cell.example", unknown, false, true, outside},
        {"tel:+4930123", false, true, true, outside},
        {"mailto:a@cell.example", false, true, false, unasked},
        {"tel:+4930123", unknown, true, false, unasked},
        {"mailto:a@cell.example", true, false, false, unasked},
        {"mailto:a@cell.example", false, false, false, unasked},
        {"tel:+4930123", unknown, false, false, unasked},
        // The sign-in page: never loads; a frame known to be one starts no sign-in.
        {"https://cell.example/auth/login", true, false, false, sign_in},
        {"https://cell.example/auth/login", unknown, false, false, sign_in},
        {"https://cell.example/auth/login", false, false, true, refuse},
        {"https://cell.example/auth/login", false, true, false, refuse},
        // Everything else is decided by the address alone.
        {"https://other.example/", false, false, false, allow},
        {"about:blank", false, false, false, allow},
        {"zoommtg://meet/1", true, true, true, other_app},
    };
    for (const auto& c : cases) {
        auto got = decide_navigation({c.url, c.main_frame, c.gesture}, cell_org, c.pressed);
        EXPECT_EQ(got, c.expected) << c.url << " main_frame "
                                   << (c.main_frame ? (*c.main_frame ? "yes" : "no") : "unknown") << " gesture "
                                   << c.gesture << " pressed " << c.pressed;
    }
}

TEST(NewWindowPolicy, Table) {
    struct Case {
        std::string url;
        std::optional<Url> organization;
        NewWindowAction expected;
    };
    const std::vector<Case> cases = {
        {"https://cell.example/docs", cell_org, NewWindowAction::NavigateMain},
        {"https://cell.example/auth/login", cell_org, NewWindowAction::NavigateMain},
        {"https://other.example/", cell_org, NewWindowAction::OpenOutside},
        {"http://cell.example/", cell_org, NewWindowAction::OpenOutside},
        {"https://cell.example/", no_org, NewWindowAction::OpenOutside},
        {"tel:123", cell_org, NewWindowAction::OpenOutside},
        {"mailto:x@y.example", no_org, NewWindowAction::OpenOutside},
        {"about:blank", cell_org, NewWindowAction::None},
        {"data:text/html,x", cell_org, NewWindowAction::None},
        {"blob:https://cell.example/1", cell_org, NewWindowAction::None},
        {"kestrune://app/index.html", cell_org, NewWindowAction::None},
        {"zoommtg://x", cell_org, NewWindowAction::None},
        {"", cell_org, NewWindowAction::None},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_new_window(c.url, c.organization, true), c.expected) << c.url;
    // Without a press waiting: the organization's pages as before; other sites, phone and mail
    // links reach nobody.
    EXPECT_EQ(decide_new_window("https://other.example/", cell_org, false), NewWindowAction::Unasked);
    EXPECT_EQ(decide_new_window("https://cell.example/", no_org, false), NewWindowAction::Unasked);
    EXPECT_EQ(decide_new_window("https://cell.example/docs", cell_org, false), NewWindowAction::NavigateMain);
    EXPECT_EQ(decide_new_window("mailto:x@y.example", cell_org, false), NewWindowAction::Unasked);
    EXPECT_EQ(decide_new_window("tel:123", no_org, false), NewWindowAction::Unasked);
    EXPECT_EQ(decide_new_window("zoommtg://x", cell_org, false), NewWindowAction::None);
}

TEST(PageLoadPolicy, Table) {
    struct Case {
        std::string url;
        PageLoadPhase phase;
        std::optional<Url> organization;
        PageLoadAction expected;
    };
    const auto started = PageLoadPhase::Started;
    const auto finished = PageLoadPhase::Finished;
    const std::vector<Case> cases = {
        // A foreign page that starts loading goes outside, with or without an organization.
        {"https://idp.example/authorize?x=1", started, cell_org, PageLoadAction::SendOutside},
        {"https://cell.example/", started, no_org, PageLoadAction::SendOutside},
        // The organization's /auth/login on another port is foreign too.
        {"https://cell.example:8443/auth/login", started, cell_org, PageLoadAction::SendOutside},
        {"http://cell.example/", started, cell_org, PageLoadAction::SendOutside},
        // A web page whose host happens to be the app-page host is still a web page.
        {"http://app/index.html", started, cell_org, PageLoadAction::SendOutside},
        // The organization's pages and the app's own page stay.
        {"https://cell.example/projects", started, cell_org, PageLoadAction::None},
        {"http://localhost:3000/x", started, local_org, PageLoadAction::None},
        {"kestrune://app/index.html?view=opening", started, cell_org, PageLoadAction::None},
        {"kestrune://app/index.html", started, no_org, PageLoadAction::None},
        // Later phases of a load and pages that are no web pages do nothing.
        {"https://idp.example/", PageLoadPhase::Committed, cell_org, PageLoadAction::None},
        {"https://idp.example/", finished, cell_org, PageLoadAction::None},
        {"about:blank", started, cell_org, PageLoadAction::None},
        {"data:text/html,x", started, no_org, PageLoadAction::None},
        {"file:///tmp/x", started, cell_org, PageLoadAction::None},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_page_load(c.url, c.phase, c.organization), c.expected) << c.url;
}

} // namespace
