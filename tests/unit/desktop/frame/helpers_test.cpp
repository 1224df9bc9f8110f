// The main-window helpers and the app menu's handler, over the fake shell.
#include "frame_support.hpp"

#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/app_menu.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/setup.hpp>

#include <gtest/gtest.h>

using frame_test::make_desktop;
using frame_test::url;
using ks::desktop::navigate_main;

// page_url puts the view into the query, encoding the space in "signing in" as '+'.
// attempt_page_url adds the attempt after the view, and both zero and a twenty-digit value come
// out unchanged. first_page(false) has no query at all.
TEST(PageUrl, ViewsAndAttemptsAtTheAppOrigin) {
    EXPECT_EQ(ks::desktop::page_url("folders").href(), "kestrune://app/index.html?view=folders");
    EXPECT_EQ(ks::desktop::page_url("signing in").href(), "kestrune://app/index.html?view=signing+in");
    EXPECT_EQ(ks::desktop::attempt_page_url("failed", 0).href(), "kestrune://app/index.html?view=failed&attempt=0");
    EXPECT_EQ(ks::desktop::attempt_page_url("signing-in", 18446744073709551615ull).href(),
              "kestrune://app/index.html?view=signing-in&attempt=18446744073709551615");
    EXPECT_EQ(ks::desktop::first_page(false).href(), "kestrune://app/index.html");
    EXPECT_EQ(ks::desktop::first_page(true).href(), "kestrune://app/index.html?view=opening");
}

// The counter rises on every navigate_main call, even though no main window exists yet to receive
// the navigation.
TEST(NavigateMain, CountsEveryCallAlsoWithoutAWindow) {
    auto app = ks::test::FakeApp::create();
    auto desktop = make_desktop(app);
    navigate_main(*desktop, url("https://cell.example/"));
    navigate_main(*desktop, url("https://cell.example/"));
    EXPECT_EQ(desktop->navigations.load(), 2u);
}

// The main window is built inside run_on_main, and navigate_main then reaches it from the test
// thread.
TEST(NavigateMain, SendsTheMainWindowAndLogsARefusal) {
    auto app = ks::test::FakeApp::create();
    auto desktop = make_desktop(app);
    app->run_on_main([&] { ASSERT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html"})); });
    auto window = app->fake_window("main");
    navigate_main(*desktop, url("https://cell.example/x"));
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"https://cell.example/x"});

    // Once the fake window refuses, navigate_main logs the error together with the target URL. The
    // counter still reaches 2, so it counts attempts rather than successful navigations.
    window->fail_navigation(ks::shell::Error{"refused"});
    testing::internal::CaptureStderr();
    navigate_main(*desktop, url("https://cell.example/y"));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the window did not navigate err=refused url=https://cell.example/y"), std::string::npos) << log;
    EXPECT_EQ(desktop->navigations.load(), 2u);
}

// Without an organization address, the main window goes to the connect view. With one, it goes to
// the sign-in path on that address, whether plain http on localhost or https.
TEST(ShowStartPage, OrganizationSignInOrConnectView) {
    struct Case {
        std::optional<std::string> address;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "kestrune://app/index.html?view=connect"},
        {"http://localhost:3000/", "http://localhost:3000/sign-in"},
        {"https://cell.example/", "https://cell.example/sign-in"},
    };
    for (const auto& c : cases) {
        // A fresh app and desktop per case keeps the window's navigation list to the single
        // expected entry.
        auto app = ks::test::FakeApp::create();
        auto desktop = make_desktop(app, c.address ? std::optional(url(*c.address)) : std::nullopt);
        app->run_on_main(
            [&] { EXPECT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html"})); });
        ks::desktop::show_start_page(*desktop);
        EXPECT_EQ(app->fake_window("main")->navigations(), std::vector<std::string>{c.expected});
    }
}

// Without a main window the call returns and does nothing. With one, the requests come in order:
// unminimize first, then focus.
TEST(BringMainForward, UnminimizesThenFocusesAndIgnoresAMissingWindow) {
    auto app = ks::test::FakeApp::create();
    ks::desktop::bring_main_forward(app); // no window: nothing
    app->run_on_main([&] { EXPECT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html"})); });
    ks::desktop::bring_main_forward(app);
    EXPECT_EQ(app->fake_window("main")->requests(), (std::vector<std::string>{"unminimize", "focus"}));
}

// agent_address is empty until an agent place is set. It then returns only the origin of the
// place's URL, dropping the /agent path.
TEST(OrganizationAndAgentAddress, CopiesOfTheLockedValues) {
    auto app = ks::test::FakeApp::create();
    auto desktop = make_desktop(app, url("https://cell.example/"));
    EXPECT_EQ(ks::desktop::organization_address(*desktop)->href(), "https://cell.example/");
    EXPECT_FALSE(ks::desktop::agent::agent_address(*desktop));
    desktop->agent.set(ks::desktop::AgentPlace{url("http://127.0.0.1:4000/agent"), true});
    EXPECT_EQ(ks::desktop::agent::agent_address(*desktop)->href(), "http://127.0.0.1:4000/");
}

// Shell menu events are routed to on_menu_event by item id. switch-organization opens the connect
// view, since this desktop has no address, and project-folders opens the folders view. Ids are
// matched exactly, so Agent-Window does nothing, and quit changes neither the window, the counter
// nor the messages here.
TEST(MenuEvents, ItemsSteerTheMainWindowAndUnknownIdsDoNothing) {
    auto app = ks::test::FakeApp::create();
    auto desktop = make_desktop(app);
    app->on_menu_event(
        [](const ks::shell::AppHandle& a, const ks::shell::MenuEvent& e) { ks::desktop::on_menu_event(a, e.id); });
    app->run_on_main([&] { EXPECT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html"})); });
    app->choose_menu_item("switch-organization");
    app->choose_menu_item("project-folders");
    app->choose_menu_item("Agent-Window");
    app->choose_menu_item("quit");
    EXPECT_EQ(
        app->fake_window("main")->navigations(),
        (std::vector<std::string>{"kestrune://app/index.html?view=connect", "kestrune://app/index.html?view=folders"}));
    EXPECT_EQ(desktop->navigations.load(), 2u);
    EXPECT_TRUE(app->messages().empty());

    // No agent page yet: the user is told so.
    app->choose_menu_item("agent-window");
    // The notice appears only after a delay, so the test polls for up to two seconds instead of
    // checking at once.
    ASSERT_TRUE(frame_test::eventually([&] { return !app->messages().empty(); }));
    EXPECT_EQ(app->messages()[0].title, "Kestrune");
    EXPECT_EQ(app->messages()[0].message, "The agent on this computer is not running yet. Try again in a moment.");
}
