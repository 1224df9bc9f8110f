// The main window's handlers as the shell calls them: what reaches the BROWSER program and
// where the main window is sent.
#include "commands_fixture.hpp"
#include "manual_clock.hpp"

#include <ks/base/log.hpp>
#include <ks/desktop/downloads.hpp>
#include <ks/desktop/navigation_policy.hpp>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace commands_test;
using ks::shell::PageLoadPhase;
using namespace std::chrono_literals;

class Handlers : public Commands {
protected:
    void with_handlers(std::optional<ks::url::Url> organization) {
        start(std::move(organization));
        desktop->clock = clock;
        record = dir / "browser.record";
        auto script = dir / "browser";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("BROWSER", script.c_str(), 1);
        navigation = ks::desktop::main_window_navigation(app, desktop);
        new_window = ks::desktop::main_window_new_window(app, desktop);
        page_load = ks::desktop::main_window_page_load(desktop);
        on_press = ks::desktop::main_window_press(desktop);
    }
    void TearDown() override {
        ::unsetenv("BROWSER");
        Commands::TearDown();
    }

    // The URLs the BROWSER program was started with, once each has arrived.
    std::string opened(std::size_t lines) {
        // The caller compares the text, which shows what did arrive.
        (void)eventually([&] {
            auto text = read_file(record);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        });
        return read_file(record);
    }

    fs::path record;
    ks::shell::NavigationHandler navigation;
    ks::shell::NewWindowHandler new_window;
    ks::shell::PageLoadHandler page_load;
    ks::shell::PressHandler on_press;
    // A click, unless the press names a key.
    void press(const ks::shell::Press& what = {}) { on_press(what); }
    std::shared_ptr<ks::test::ManualClock> clock = std::make_shared<ks::test::ManualClock>();
};

TEST_F(Handlers, ForeignPagesGoOutsideAndTheWindowReturns) {
    with_handlers(url("https://cell.example/"));
    // A redirect of an organization page to an identity provider starts that page's load.
    page_load("https://idp.example/authorize?client=1", PageLoadPhase::Started);
    page_load("https://idp.example/authorize?client=1", PageLoadPhase::Finished);
    page_load("https://cell.example/projects", PageLoadPhase::Started);
    page_load("kestrune://app/index.html?view=folders", PageLoadPhase::Started);
    EXPECT_EQ(opened(1), "https://idp.example/authorize?client=1\n");
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"https://cell.example/"});
    EXPECT_EQ(desktop->navigations.load(), 1u);
}

// The window's way back to the organization reaches a page of another site: the organization's
// address leads there itself (a moved root, a proxy on another host, a root page whose script
// goes elsewhere). The browser gets that site once and the window rests on the connect view.
TEST_F(Handlers, AnOrganizationThatLeadsElsewhereOpensTheBrowserOnceAndRestsOnTheConnectView) {
    with_handlers(url("https://cell.example/"));
    ::setenv("KESTRUNE_LOG", "ks_desktop=info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ks::log::install();
    const std::string connect = "kestrune://app/index.html?view=connect";
    struct Case {
        const char* name;
        // After the first page of another site went outside and the window was sent back.
        std::function<void()> way_home;
        std::string opened;
        std::vector<std::string> navigations;
    };
    const Case cases[] = {
        {"the root answers with a redirect to the site",
         [&] {
             page_load("https://cell.example/", PageLoadPhase::Started);
             page_load("https://moved.example/", PageLoadPhase::Started);
         },
         "https://moved.example/\n",
         {"https://cell.example/", connect}},
        {"the root page's script goes to another page by itself",
         [&] {
             page_load("https://cell.example/", PageLoadPhase::Started);
             page_load("https://cell.example/", PageLoadPhase::Finished);
             EXPECT_TRUE(navigation({"https://moved.example/?again", std::nullopt, false}));
             page_load("https://moved.example/?again", PageLoadPhase::Started);
         },
         "https://moved.example/\nhttps://moved.example/?again\n",
         {"https://cell.example/", connect}},
        {"a person's click after the way back",
         [&] {
             page_load("https://cell.example/", PageLoadPhase::Finished);
             press();
             EXPECT_TRUE(navigation({"https://elsewhere.example/", std::nullopt, true}));
             page_load("https://elsewhere.example/", PageLoadPhase::Started);
         },
         "https://moved.example/\nhttps://elsewhere.example/\n",
         {"https://cell.example/", "https://cell.example/"}},
        {"a navigation of the app's own after the way back",
         [&] {
             ks::desktop::navigate_main(*desktop, ks::desktop::attempt_page_url("signing-in", 1));
             page_load("https://elsewhere.example/", PageLoadPhase::Started);
         },
         "https://moved.example/\nhttps://elsewhere.example/\n",
         {"https://cell.example/", "kestrune://app/index.html?view=signing-in&attempt=1", "https://cell.example/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        const auto before = main->navigations().size();
        desktop->way_home.set(std::nullopt);
        ::testing::internal::CaptureStderr();
        page_load("https://moved.example/", PageLoadPhase::Started);
        c.way_home();
        const auto log = ::testing::internal::GetCapturedStderr();
        // The BROWSER programs run side by side: their lines may come in any order.
        EXPECT_EQ(ks::test::sorted_lines(opened(std::count(c.opened.begin(), c.opened.end(), '\n'))),
                  ks::test::sorted_lines(c.opened));
        const auto all = main->navigations();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  c.navigations);
        const bool rests = c.navigations.back() == connect;
        EXPECT_EQ(log.find("WARN ks_desktop: the organization's address leads to another site url=") !=
                      std::string::npos,
                  rests)
            << log;
    }
}

TEST_F(Handlers, WithoutOrganizationAForeignPageLeavesTheConnectView) {
    with_handlers(std::nullopt);
    EXPECT_TRUE(navigation({"https://somewhere.example/", std::nullopt, false}));
    page_load("https://somewhere.example/", PageLoadPhase::Started);
    EXPECT_EQ(opened(1), "https://somewhere.example/\n");
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"kestrune://app/index.html?view=connect"});
}

TEST_F(Handlers, NavigationAndNewWindows) {
    with_handlers(url("https://cell.example/"));
    // A frame that loads a mail or phone link on its own reaches nobody.
    EXPECT_FALSE(navigation({"mailto:frame@cell.example", false, false}));
    EXPECT_FALSE(navigation({"tel:+490000", std::nullopt, false}));
    EXPECT_FALSE(navigation({"https://cell.example/auth/login?returnTo=%2Fprojects", std::nullopt, false}));
    EXPECT_TRUE(navigation({"https://cell.example/auth/login/", std::nullopt, false}));
    press();
    EXPECT_FALSE(navigation({"tel:+4930123", std::nullopt, true}));
    EXPECT_FALSE(navigation({"zoommtg://meet", std::nullopt, true}));
    new_window({"https://cell.example/docs"});
    press();
    new_window({"https://other.example/x", true});
    new_window({"https://other.example/unasked", false});
    new_window({"about:blank"});
    new_window({"mailto:frame@cell.example", false});
    press();
    new_window({"mailto:a@cell.example", true});
    // The programs run side by side, so their lines may come in any order.
    std::vector<std::string> lines;
    std::stringstream all(opened(3));
    for (std::string line; std::getline(all, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"https://other.example/x", "mailto:a@cell.example", "tel:+4930123"}));
    // The refused /auth/login began a sign-in, which ends on the failed view: this cell does not
    // answer. Its navigation and the new window's may come in either order.
    ASSERT_TRUE(eventually([&] { return main->navigations().size() == 2; })) << main->navigations().size();
    auto navigations = main->navigations();
    std::sort(navigations.begin(), navigations.end());
    EXPECT_EQ(navigations, (std::vector<std::string>{"https://cell.example/docs",
                                                     "kestrune://app/index.html?view=failed&attempt=1"}));
    EXPECT_EQ(app->built_windows().size(), 1u) << "a new window was built";
}

// A press of the person's lets the page send one request out of the app within five seconds,
// however long the page took to ask (a request to its server first, a "Redirecting…" wait):
// the first request takes it, whatever the engine's gesture flag says of the others.
TEST_F(Handlers, APressLetsThePageSendOneRequestOutWithinFiveSeconds) {
    with_handlers(url("https://cell.example/"));
    ::setenv("KESTRUNE_LOG", "ks_desktop=info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ks::log::install();
    constexpr auto Key = ks::shell::Press::Kind::Key;
    const auto window = [&](const std::string& path, bool gesture = false) {
        new_window({"https://other.example/" + path, gesture});
    };
    struct Case {
        const char* name;
        std::function<void()> acts;
        std::string opened;
        std::size_t ignored; // windows refused as nobody's
    };
    const Case cases[] = {
        {"a window after a request to the server", [&] { press(), clock->advance(1500ms), window("portal"); },
         "https://other.example/portal\n", 0},
        {"five windows for one press",
         [&] {
             press();
             for (int i = 0; i < 5; ++i) window("tab" + std::to_string(i), true);
         },
         "https://other.example/tab0\n", 4},
        {"two presses, a window after each",
         [&] { press(), window("one"), clock->advance(2s), press(), window("two"); },
         "https://other.example/one\nhttps://other.example/two\n", 0},
        {"a double-click on a link with a new-window target: a window for each click",
         [&] { press(), clock->advance(60ms), press(), window("docs"), window("docs"), window("third"); },
         "https://other.example/docs\nhttps://other.example/docs\n", 1},
        {"just within five seconds", [&] { press(), clock->advance(4999ms), window("late"); },
         "https://other.example/late\n", 0},
        {"five seconds after the press", [&] { press(), clock->advance(5s), window("too-late", true); }, "", 1},
        {"a sign-in takes the press",
         [&] {
             press();
             EXPECT_FALSE(navigation({"https://cell.example/auth/login", std::nullopt, false}));
             window("after-sign-in");
         },
         "", 1},
        {"a mail link takes the press",
         [&] {
             press();
             EXPECT_FALSE(navigation({"mailto:a@cell.example", std::nullopt, true}));
             window("after-mail");
         },
         "mailto:a@cell.example\n", 1},
        {"a mail link 3 s after the press, once the engine's gesture lapsed",
         [&] {
             press(), clock->advance(3s);
             EXPECT_FALSE(navigation({"mailto:help@cell.example", std::nullopt, false}));
             EXPECT_FALSE(navigation({"tel:+4930123", std::nullopt, false}));
         },
         "mailto:help@cell.example\n", 1},
        {"a phone window without a press",
         [&] {
             new_window({"tel:+4930123", false});
         },
         "", 1},
        {"keys that activate what has the focus",
         [&] {
             for (const char* key : {"Return", "KP_Enter", "space"}) {
                 press({Key, key});
                 window(key);
             }
         },
         "https://other.example/Return\nhttps://other.example/KP_Enter\nhttps://other.example/space\n", 0},
        {"text typed into a field",
         [&] {
             for (const char* key : {"a", "7", "Tab", "BackSpace", "Left", "Shift_L"}) {
                 press({Key, key});
                 window(key);
             }
         },
         "", 6},
        {"the page a click led to opens nothing as it loads",
         [&] {
             press();
             EXPECT_TRUE(navigation({"https://cell.example/next", std::nullopt, true}));
             page_load("https://cell.example/next", PageLoadPhase::Started);
             window("on-load");
         },
         "", 1},
        {"the page a click led to sends a mail link as it loads",
         [&] {
             press();
             EXPECT_TRUE(navigation({"https://cell.example/contact", std::nullopt, true}));
             page_load("https://cell.example/contact", PageLoadPhase::Started);
             EXPECT_FALSE(navigation({"mailto:help@cell.example", std::nullopt, true}));
         },
         "", 1},
        {"a navigation decided within the window takes nothing",
         [&] {
             press();
             EXPECT_TRUE(navigation({"https://cell.example/billing", std::nullopt, true}));
             window("billing");
         },
         "https://other.example/billing\n", 0},
        {"no press", [&] { window("unasked", true); }, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        desktop->sign_in.set({});
        clock->advance(1h); // no press of an earlier case counts
        ::testing::internal::CaptureStderr();
        app->run_on_main(c.acts);
        const auto opened_now = opened(std::count(c.opened.begin(), c.opened.end(), '\n'));
        std::this_thread::sleep_for(300ms); // what should not open has had its time too
        const auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ks::test::sorted_lines(read_file(record)), ks::test::sorted_lines(c.opened)) << opened_now;
        std::size_t ignored = 0;
        for (auto at = log.find("without a person's act; ignored"); at != std::string::npos;
             at = log.find("without a person's act; ignored", at + 1))
            ++ignored;
        EXPECT_EQ(ignored, c.ignored) << log;
    }
}

// The way back to the organization ends at the person's press, however long after the window
// came back the page leaves: the button that goes to another site after a pause opens the
// browser each time it is pressed.
TEST_F(Handlers, AFurtherPageOfAnotherSiteAfterAPressOpensTheBrowserAgain) {
    with_handlers(url("https://cell.example/"));
    for (int click = 1; click <= 3; ++click) {
        app->run_on_main([&] {
            press();
            clock->advance(1500ms); // the button's "Redirecting…"
            EXPECT_TRUE(navigation({"https://billing.example/", std::nullopt, false}));
            page_load("https://billing.example/", PageLoadPhase::Started);
            page_load("https://cell.example/", PageLoadPhase::Started);
            page_load("https://cell.example/", PageLoadPhase::Finished);
            clock->advance(1min);
        });
    }
    EXPECT_EQ(opened(3), "https://billing.example/\nhttps://billing.example/\nhttps://billing.example/\n");
    EXPECT_EQ(main->navigations(),
              (std::vector<std::string>{"https://cell.example/", "https://cell.example/", "https://cell.example/"}));
    // With nobody pressing, the page that leaves again is where the organization leads.
    app->run_on_main([&] { page_load("https://billing.example/", PageLoadPhase::Started); });
    EXPECT_EQ(main->navigations().back(), "kestrune://app/index.html?view=connect");
}

// A double-click on a link to another site whose second click comes before the first one's page
// started loading, or while its handler still works: each click sends the site to the browser,
// and the window stays with the organization.
TEST_F(Handlers, ADoubleClickOnALinkToAnotherSiteLeavesTheWindowWithTheOrganization) {
    with_handlers(url("https://cell.example/"));
    app->run_on_main([&] {
        press();
        clock->advance(60ms);
        press();
        for (int click = 1; click <= 2; ++click) {
            EXPECT_TRUE(navigation({"https://docs.example/", std::nullopt, true}));
            page_load("https://docs.example/", PageLoadPhase::Started);
        }
        page_load("https://cell.example/", PageLoadPhase::Started);
    });
    EXPECT_EQ(opened(2), "https://docs.example/\nhttps://docs.example/\n");
    EXPECT_EQ(main->navigations(), (std::vector<std::string>{"https://cell.example/", "https://cell.example/"}));
    // A third load on that way back, with no click for it, is where the organization leads.
    app->run_on_main([&] { page_load("https://docs.example/", PageLoadPhase::Started); });
    EXPECT_EQ(main->navigations().back(), "kestrune://app/index.html?view=connect");
}

TEST_F(Handlers, DownloadsGoToTheDownloadsFolderUnderFreeNames) {
    start();
    const auto downloads = dir / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(downloads / "report.pdf") << "x";
    auto handler = ks::desktop::on_download(downloads);

    ks::shell::DownloadEvent event;
    event.url = "https://cell.example/report.pdf";
    event.destination = "/tmp/elsewhere/report.pdf";
    EXPECT_TRUE(handler(event));
    EXPECT_EQ(event.destination, downloads / "report (1).pdf");

    ks::shell::DownloadEvent finished;
    finished.kind = ks::shell::DownloadEvent::Kind::Finished;
    EXPECT_TRUE(handler(finished));

    auto without_folder = ks::desktop::on_download(std::nullopt);
    EXPECT_FALSE(without_folder(event));
}

} // namespace
