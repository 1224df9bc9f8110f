// A cell that rejects every session it issues, with a system browser that follows the cell's
// redirects at once, as one does whose provider already knows the person: each completion sends
// the window back to /auth/login. The real binary opens the browser a few times, then shows the
// failed view; each time the person goes back through the cell's sign-in page and clicks its
// link, the browser opens exactly once more, however long after the loop.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_cell.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"
#include "poll.hpp"
#include "raw_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::page_finished;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rounds of a loop that the pacing stops after three, with one to spare.
constexpr std::size_t paced_rounds_at_most = 4;

std::string failed_view(int attempt) {
    return page_finished("kestrune://app/index.html?view=failed&attempt=" + std::to_string(attempt));
}

class GuiSignInLoop : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = fs::temp_directory_path() / ("ks-gui-sign-in-loop-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        // The browser notes each launch and returns at once; curl follows the cell's redirects
        // to the app's loopback in the background.
        browser = scratch / "browser";
        record = scratch / "launches";
        std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << record.string()
                               << "'\ncurl -s -L --max-redirs 5 --max-time 20 -o /dev/null \"$1\" &\n";
        fs::permissions(browser, fs::perms::owner_all);
        cell.reject_sessions(true);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    // The browser's launches whose address holds `part`: all of them, or e.g. the sign-ins.
    std::size_t launches(const std::string& part = "") const {
        if (!fs::exists(record)) return 0;
        std::istringstream lines(ks::test::read_file(record));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(part) != std::string::npos) ++count;
        return count;
    }

    // The app with the cell saved as its organization and the browser that notes its launches.
    void start_on_cell(DesktopProcess& run) const {
        run.save_organization(cell.origin());
        run.start({{"BROWSER", browser.string()}});
    }

    // The app started on the cell, through its three sign-ins to the failed view; `main` is then
    // its one window.
    void start_until_paced(DesktopProcess& run, std::string& main) const {
        start_on_cell(run);
        ASSERT_TRUE(run.wait_for_log(failed_view(4), 30s)) << "browser launches: " << launches() << "\n" << run.log();
        ASSERT_EQ(launches(), 3u);
        const auto windows = run.windows("Kestrune");
        ASSERT_EQ(windows.size(), 1u) << run.log();
        main = windows.front();
    }

    // The failed view's "Back to sign-in", then the person's click on the cell's sign-in page,
    // whose one link fills the page; a double-click with `double_click_gap`.
    void back_to_sign_in_and_click(DesktopProcess& run, const std::string& main,
                                   std::optional<int> double_click_gap = std::nullopt) {
        const std::string sign_in_page = page_finished(cell.origin() + "sign-in");
        const auto shown = run.log_count(sign_in_page);
        ks::test::raise(main);
        ks::test::keys(main, "Tab Return");
        ASSERT_TRUE(eventually([&] { return run.log_count(sign_in_page) > shown; }, 15s)) << run.log();
        std::this_thread::sleep_for(500ms);
        ks::test::raise(main);
        if (double_click_gap)
            ks::test::double_click(main, 300, 300, *double_click_gap);
        else
            ks::test::click(main, 300, 300);
    }

    ks::test::FakeCell cell;
    fs::path scratch;
    fs::path browser;
    fs::path record;
};

TEST_F(GuiSignInLoop, ACellThatRejectsEverySessionStopsOpeningTheBrowser) {
    DesktopProcess run(KS_BINARY);
    start_on_cell(run);

    // Three rounds open the browser; the fourth request of the page shows its attempt failed.
    ASSERT_TRUE(run.wait_for_log(failed_view(4), 30s)) << "browser launches: " << launches() << "\n" << run.log();
    EXPECT_EQ(launches(), 3u);
    EXPECT_EQ(cell.issued_sessions().size(), 3u);
    EXPECT_EQ(run.log_count("WARN ks_desktop::sign_in: sign-ins of this organization keep completing"), 1u)
        << run.log();
    // The failed view stays: nothing sends the window to /auth/login again.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(launches(), 3u);
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 3u);
    ks::test::screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / "gui-sign-in-paced.png");

    const auto paced_at = std::chrono::steady_clock::now();

    // The person goes back to the cell's sign-in page and clicks its link: the browser opens,
    // once; its completion sends the window back, and the page's request is paced at once.
    const auto windows = run.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << run.log();
    const auto& main = windows.front();
    const auto click_opens_the_browser_once = [&](int failed_attempt) {
        const auto before = launches();
        ASSERT_NO_FATAL_FAILURE(back_to_sign_in_and_click(run, main));
        ASSERT_TRUE(eventually([&] { return launches() > before; }, 15s)) << run.log();
        ASSERT_TRUE(run.wait_for_log(failed_view(failed_attempt), 30s))
            << "browser launches since the click: " << launches() - before << "\n"
            << run.log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(launches(), before + 1) << run.log();
    };
    ASSERT_NO_FATAL_FAILURE(click_opens_the_browser_once(6));

    // More than a minute after the loop, a click still opens the browser exactly once.
    std::this_thread::sleep_until(paced_at + 65s);
    ASSERT_NO_FATAL_FAILURE(click_opens_the_browser_once(8));

    // So does a click on a sign-in link that asks for a new window.
    cell.sign_in_in_new_window(true);
    ASSERT_NO_FATAL_FAILURE(click_opens_the_browser_once(10));
}

// A paced organization, after "Back to sign-in": the person's one press opens one thing. A click
// on a link to another site, or on the organization's link that the cell answers with another
// site, sends that site to the browser and the window home, whose page asks for the sign-in on
// its own and is paced. "Try again" on a sign-in that waits opens the browser once; the provider
// lets that one straight through, and the page that asks again is paced.
TEST_F(GuiSignInLoop, OnePressOnAPacedOrganizationOpensOneThing) {
    ks::test::FakeHttpServer other;
    other.on("GET", "/elsewhere",
             ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>another site</p>"});
    cell.server().on("GET", "/portal", ks::test::Reply{302, {{"Location", other.url("/elsewhere")}}, {}});
    // The browser comes back from no sign-in while this file exists: the sign-in waits.
    const fs::path hold = scratch / "hold";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << record.string() << "'\n[ -e '" << hold.string()
                           << "' ] || curl -s -L --max-redirs 5 --max-time 20 -o /dev/null \"$1\" &\n";
    DesktopProcess run(KS_BINARY);
    std::string main;
    ASSERT_NO_FATAL_FAILURE(start_until_paced(run, main));

    struct Case {
        const char* name;
        std::string link;   // the one link of the cell's sign-in page, which fills the page
        bool try_again;     // the link asks for the sign-in; "Try again" follows while it waits
        std::string more{}; // the link's further attributes
    };
    const Case cases[] = {
        {"a link to another site", other.url("/elsewhere"), false},
        {"the organization's link, answered with another site", "/portal", false},
        {"a link to another site in a new tab; the page asks for the sign-in 1.5 s later", other.url("/elsewhere"),
         false,
         " target=\"_blank\" onclick=\"setTimeout(() => { location.href = '/auth/login?returnTo=%2Fprojects'; }, "
         "1500)\""},
        {"Try again", "/auth/login?returnTo=%2Fprojects", true},
    };
    int attempt = 4; // the failed view's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell.server().on("GET", "/sign-in",
                         ks::test::Reply{200,
                                         {{"Content-Type", "text/html; charset=utf-8"}},
                                         "<!doctype html><html><body><a href=\"" + c.link + "\"" + c.more +
                                             " style=\"position:fixed;inset:0\">Go</a></body></html>"});
        if (c.try_again) std::ofstream(hold) << "";
        const auto before = launches();
        ASSERT_NO_FATAL_FAILURE(back_to_sign_in_and_click(run, main));
        ASSERT_TRUE(eventually([&] { return launches() == before + 1; }, 15s)) << run.log();
        if (c.try_again) {
            attempt += 1;
            const std::string waits =
                page_finished("kestrune://app/index.html?view=signing-in&attempt=" + std::to_string(attempt));
            ASSERT_TRUE(run.wait_for_log(waits, 15s)) << run.log();
            fs::remove(hold);
            std::this_thread::sleep_for(500ms);
            ks::test::raise(main);
            ks::test::keys(main, "Tab Return");
            ASSERT_TRUE(eventually([&] { return launches() == before + 2; }, 15s)) << run.log();
            attempt += 1;
        }
        attempt += 1;
        ASSERT_TRUE(run.wait_for_log(failed_view(attempt), 30s))
            << "browser launches since the press: " << launches() - before << "\n"
            << run.log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(launches(), before + (c.try_again ? 2 : 1)) << run.log();
    }
    // What the three clicks on another site opened was that site.
    EXPECT_EQ(launches(other.url("/elsewhere")), 3u) << ks::test::read_file(record);
}

// A paced organization, after "Back to sign-in": a double-click on a link of its sign-in page to
// another site does what one click does. The site opens (once or twice, as in a browser), the
// window goes home, and the sign-in that page asks for is its own: paced, no sign-in opens. The
// link's handler that works 300 ms first makes sure both clicks come before the site's page.
TEST_F(GuiSignInLoop, ADoubleClickOnALinkToAnotherSiteOnAPacedOrganizationOpensOnlyThatSite) {
    ks::test::FakeHttpServer other;
    other.on("GET", "/elsewhere",
             ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>another site</p>"});
    DesktopProcess run(KS_BINARY);
    std::string main;
    ASSERT_NO_FATAL_FAILURE(start_until_paced(run, main));
    const std::string site = other.url("/elsewhere");
    struct Case {
        const char* name;
        std::string more; // the link's further attributes
        int gap_ms;
    };
    const Case cases[] = {
        {"a plain link, 60 ms apart", "", 60},
        {"a link whose handler works 300 ms first, 60 ms apart",
         " onclick=\"event.preventDefault(); setTimeout(() => { location.href = this.href; }, 300)\"", 60},
        {"a link whose handler works 300 ms first, 250 ms apart",
         " onclick=\"event.preventDefault(); setTimeout(() => { location.href = this.href; }, 300)\"", 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell.server().on("GET", "/sign-in",
                         ks::test::Reply{200,
                                         {{"Content-Type", "text/html; charset=utf-8"}},
                                         "<!doctype html><html><body><a href=\"" + site + "\"" + c.more +
                                             " style=\"position:fixed;inset:0\">Go</a></body></html>"});
        const auto sign_ins = launches("/authorize?flow=");
        const auto sites = launches(site);
        const auto failed = run.log_count("view=failed&attempt=");
        ASSERT_NO_FATAL_FAILURE(back_to_sign_in_and_click(run, main, c.gap_ms));
        ASSERT_TRUE(eventually([&] { return launches(site) > sites; }, 15s)) << run.log();
        ASSERT_TRUE(eventually([&] { return run.log_count("view=failed&attempt=") > failed; }, 15s)) << run.log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(launches("/authorize?flow="), sign_ins) << ks::test::read_file(record) << run.log();
        EXPECT_LE(launches(site), sites + 2) << ks::test::read_file(record);
    }
}

// A cell with one provider, whose sign-in page forwards to /auth/login by itself: once paced, each
// press of the failed view's "Back to sign-in" is the person's asking, and opens the browser
// exactly once before the broken cell brings the failed view back.
TEST_F(GuiSignInLoop, EachPressOfBackToSignInOpensTheBrowserOnceWhenTheSignInPageForwards) {
    cell.sign_in_forwards(true);
    DesktopProcess run(KS_BINARY);
    std::string main;
    ASSERT_NO_FATAL_FAILURE(start_until_paced(run, main));
    for (const int failed : {6, 8}) {
        const auto before = launches();
        // The failed view's one button.
        ks::test::raise(main);
        ks::test::keys(main, "Tab Return");
        ASSERT_TRUE(run.wait_for_log(failed_view(failed), 30s))
            << "browser launches since the press: " << launches() - before << "\n"
            << run.log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(launches(), before + 1) << run.log();
    }
    ks::test::screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / "gui-sign-in-back-paced.png");
}

// A paced organization whose sign-in page answers with a provider's page on another host, the
// cell since healed: "Back to sign-in" sends that page to the browser and the window home, whose
// page asks for the sign-in. That sign-in is the person's: the browser opens it, and the window
// shows the organization signed in. So it is where the sign-in page answers after 0.6 s and the
// person presses Return twice, 150 ms apart: the second press reaches a view that has begun to
// go, and does what the first one did.
TEST_F(GuiSignInLoop, BackToSignInLetsThePersonSignInWhereTheSignInPageIsOnAnotherHost) {
    ks::test::FakeHttpServer provider;
    provider.on("GET", "/authorize",
                ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>the provider</p>"});
    struct Case {
        const char* name;
        std::chrono::milliseconds answer; // how long the cell's sign-in page takes
        const char* keys;                 // on the failed view's one button
    };
    const Case cases[] = {
        {"one press", 0ms, "Return"},
        {"Return twice, 150 ms apart, where the sign-in page answers after 0.6 s", 600ms, "--delay 150 Return Return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cell.end_sessions();
        cell.reject_sessions(true);
        std::error_code ignored;
        fs::remove(record, ignored);
        DesktopProcess run(KS_BINARY);
        std::string main;
        ASSERT_NO_FATAL_FAILURE(start_until_paced(run, main));
        cell.server().on("GET", "/sign-in",
                         ks::test::Reply{302, {{"Location", provider.url("/authorize")}}, {}, c.answer});
        // Healed: the sessions it issues from now on hold.
        cell.end_sessions();
        cell.reject_sessions(false);
        const auto sign_ins = launches("/authorize?flow=");
        const auto provider_pages = launches(provider.url("/authorize"));
        const std::string signed_in = page_finished(cell.origin() + "projects");
        const auto shown = run.log_count(signed_in);
        ks::test::raise(main);
        ks::test::keys(main, "Tab");
        ks::test::press(c.keys);
        ASSERT_TRUE(eventually([&] { return launches(provider.url("/authorize")) > provider_pages; }, 15s))
            << run.log();
        ASSERT_TRUE(eventually([&] { return launches("/authorize?flow=") == sign_ins + 1; }, 15s))
            << ks::test::read_file(record) << run.log();
        EXPECT_TRUE(eventually([&] { return run.log_count(signed_in) > shown; }, 30s)) << run.log();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(run.log_count(failed_view(6)), 0u) << run.log();
        EXPECT_EQ(launches("/authorize?flow="), sign_ins + 1) << ks::test::read_file(record);
        // The provider's page once, or once for each press that reached the button.
        EXPECT_LE(launches(provider.url("/authorize")), provider_pages + 2) << ks::test::read_file(record);
    }
}

// A cell that rejects every session, whose page the person leaves for another site at each round,
// a second after the page loaded: by its "Docs" link, or by a click anywhere that the page
// answers with a window of another site. The page checks its session a few seconds after it
// loads and asks for the sign-in. Each click opens that site alone: the loop is paced after three
// sign-ins, as it is without the clicks.
TEST_F(GuiSignInLoop, ClicksToAnotherSiteLeaveACellThatRejectsItsSessionsPaced) {
    ks::test::FakeHttpServer other;
    other.on("GET", "/docs", ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>docs</p>"});
    const std::string docs = other.url("/docs");
    const auto check_session_after = [](int ms) {
        return "setTimeout(async () => { const r = await fetch('/api/me');"
               " if (r.status === 401) location.href = '/auth/login?returnTo=%2Fprojects'; }, " +
               std::to_string(ms) + ");";
    };
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"a link to another site; the session checked 3 s after the load",
         "<a href=\"" + docs + "\" style=\"position:fixed;inset:0\">Docs</a><script>" + check_session_after(3000) +
             "</script>"},
        {"a window of another site at each click; the session checked 6 s after the load",
         "<p>Projects</p><script>document.addEventListener('click', () => { window.open('" + docs + "'); }); " +
             check_session_after(6000) + "</script>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeCell broken;
        broken.reject_sessions(true);
        const ks::test::Reply page{200,
                                   {{"Content-Type", "text/html; charset=utf-8"}},
                                   "<!doctype html><html><body style=\"margin:0;height:100vh\">" + c.body +
                                       "</body></html>"};
        broken.server().on("GET", "/", page);
        broken.server().on("GET", "/projects", page);
        std::error_code ignored;
        fs::remove(record, ignored);
        DesktopProcess run(KS_BINARY);
        run.save_organization(broken.origin());
        run.start({{"BROWSER", browser.string()}});
        const std::string projects = page_finished(broken.origin() + "projects");
        // Each round: the page a sign-in led to shows, and the person clicks a second later.
        for (std::size_t round = 1; round <= paced_rounds_at_most; ++round) {
            ASSERT_TRUE(eventually([&] { return run.log_count(projects) >= round; }, 30s)) << run.log();
            std::this_thread::sleep_for(1s);
            const auto windows = run.windows("Kestrune");
            ASSERT_EQ(windows.size(), 1u) << run.log();
            ks::test::raise(windows.front());
            ks::test::click(windows.front(), 300, 300);
            ASSERT_TRUE(eventually([&] { return launches(docs) == round; }, 15s)) << run.log();
            ASSERT_TRUE(eventually(
                [&] { return launches("/authorize?flow=") > round || run.log_count("view=failed") > 0; }, 20s))
                << run.log();
            if (run.log_count("view=failed") > 0) break;
        }
        EXPECT_TRUE(run.wait_for_log(failed_view(4), 5s)) << ks::test::read_file(record) << run.log();
        EXPECT_EQ(launches("/authorize?flow="), 3u) << ks::test::read_file(record);
        EXPECT_EQ(launches(docs), 3u) << ks::test::read_file(record);
    }
}

// A cell whose page holds a live camera image that never arrives: the page shows, the person
// uses it, and its load never finishes. Each time the session ends (here 50 s after the page
// shows), the page asks for the sign-in again, and the browser opens again: the window stayed
// signed in all the while, however long its load went on.
TEST_F(GuiSignInLoop, APageThatNeverFinishesLoadingStaysSignedInUntilItsSessionEnds) {
    cell.server().on("GET", "/projects",
                     ks::test::Reply{200,
                                     {{"Content-Type", "text/html; charset=utf-8"}},
                                     "<!doctype html><html><body><h1>Camera</h1><img src=\"/camera.jpg\"><script>"
                                     "setTimeout(() => { location.href = '/auth/login?returnTo=%2Fprojects'; }, 50000);"
                                     "</script></body></html>"});
    cell.server().on("GET", "/camera.jpg", ks::test::Reply{200, {{"Content-Type", "image/jpeg"}}, "", 600s});
    DesktopProcess run(KS_BINARY);
    start_on_cell(run);
    const std::string shown = "page load url=" + cell.origin() + "projects event=committed";
    for (std::size_t session = 1; session <= 4; ++session) {
        ASSERT_TRUE(ks::test::poll_until([&] { return launches() == session; }, 70s, 100ms))
            << "session " << session << ": " << launches() << " launches\n"
            << run.log();
        ASSERT_TRUE(ks::test::poll_until([&] { return run.log_count(shown) == session; }, 20s, 100ms)) << run.log();
    }
    EXPECT_EQ(run.log_count(page_finished(cell.origin() + "projects")), 0u) << run.log();
    EXPECT_EQ(run.log_count("view=failed"), 0u) << run.log();
}

// A page of the broken cell that goes on to its next page after a second, while a frame of it
// still streams (a live ticker); the next page checks its session 12 s later and asks for the
// sign-in. The first page's load, ended when the window left it, is no page that finished: each
// round showed the organization for 13 s, short of a stay, and the loop is paced after three.
TEST_F(GuiSignInLoop, APageLeftWhileItsTickerStreamsIsNoStayOfTheSignIn) {
    ks::test::RawHttpServer ticker("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>ticker</p>",
                                   ks::test::RawHttpServer::Stream{64, 200ms});
    const auto page = [&](const std::string& script) {
        return ks::test::Reply{200,
                               {{"Content-Type", "text/html; charset=utf-8"}},
                               "<!doctype html><html><body><h1>Projects</h1><iframe src=\"" + ticker.url("/live") +
                                   "\"></iframe><script>" + script + "</script></body></html>"};
    };
    cell.server().on("GET", "/projects", page("setTimeout(() => { location.href = '/projects/next'; }, 1000);"));
    cell.server().on("GET", "/projects/next",
                     page("setTimeout(() => { location.href = '/auth/login?returnTo=%2Fprojects'; }, 12000);"));
    DesktopProcess run(KS_BINARY);
    start_on_cell(run);
    ASSERT_TRUE(run.wait_for_log(failed_view(4), 90s)) << "browser launches: " << launches() << "\n" << run.log();
    EXPECT_EQ(launches(), 3u);
    EXPECT_EQ(run.log_count(page_finished(cell.origin() + "projects")), 0u) << run.log();
}

// A working cell. The person signs in, looks at the organization for 3 s and signs out, three
// times: each sign-out leads to a sign-in in the browser, whether the sign-out link's answer
// redirects to the sign-in, or goes through the provider's logout page on another host (which
// the window sends to the browser before it comes home to the sign-in), or a button asks its
// server and goes to a sign-in page that forwards; the cell is never paced.
TEST_F(GuiSignInLoop, QuickSignOutsOfAWorkingCellOpenTheBrowserEachTime) {
    constexpr const char* fill = "position:fixed;inset:0;width:100%;height:100%";
    const std::string link = std::string("<a href=\"/logout\" style=\"") + fill + "\">Sign out</a>";
    struct Case {
        const char* name;
        std::string page;
        bool forwards; // the cell's sign-in page forwards to /auth/login by itself
    };
    ks::test::FakeHttpServer provider;
    const Case cases[] = {
        {"a sign-out link that the cell redirects to its sign-in", link, false},
        {"a sign-out link that the cell redirects to the provider's logout page on another host, which leads back "
         "to the cell's sign-in page",
         std::string("<a href=\"/provider-logout\" style=\"") + fill + "\">Sign out</a>", false},
        {"the same on a page whose camera image never arrives", link + "<img src=\"/camera.jpg\">", false},
        {"a sign-out button that asks its server, then goes to the sign-in page",
         std::string("<button style=\"") + fill +
             "\" onclick=\"fetch('/api/sign-out', {method: 'POST'}).then(() => { location.href = '/sign-in'; })\">"
             "Sign out</button>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeCell working;
        working.sign_in_forwards(c.forwards);
        working.server().on("GET", "/projects",
                            ks::test::Reply{200,
                                            {{"Content-Type", "text/html; charset=utf-8"}},
                                            "<!doctype html><html><body>" + c.page + "</body></html>"});
        working.server().on("GET", "/camera.jpg", ks::test::Reply{200, {{"Content-Type", "image/jpeg"}}, "", 600s});
        working.server().on("POST", "/api/sign-out", [&working](const ks::http::Request&) {
            working.end_sessions();
            return ks::test::Reply{204, {}, {}};
        });
        working.server().on("GET", "/provider-logout", [&](const ks::http::Request&) {
            working.end_sessions();
            return ks::test::Reply{302, {{"Location", provider.url("/logout")}}, {}};
        });
        provider.on("GET", "/logout", ks::test::Reply{302, {{"Location", working.origin() + "sign-in"}}, {}});
        std::error_code ignored;
        fs::remove(record, ignored);
        DesktopProcess run(KS_BINARY);
        run.save_organization(working.origin());
        run.start({{"BROWSER", browser.string()}});
        const std::string shown = "page load url=" + working.origin() + "projects event=committed";
        // Each round: the organization shows, the person looks, and signs out; the next round
        // needs the browser's sign-in, so a row ends at the first sign-out that opened nothing.
        const auto sign_out = [&](std::size_t round) {
            if (!eventually([&] { return run.log_count(shown) == round; }, 30s)) return false;
            std::this_thread::sleep_for(3s);
            const auto windows = run.windows("Kestrune");
            if (windows.size() != 1u) return false;
            ks::test::raise(windows.front());
            ks::test::click(windows.front(), 300, 300);
            return eventually([&] { return launches("/authorize?flow=") == round + 1; }, 15s);
        };
        for (std::size_t round = 1; round <= 3; ++round) {
            if (sign_out(round)) continue;
            ADD_FAILURE() << "sign-out " << round << ": " << launches() << " launches\n" << run.log();
            break;
        }
        EXPECT_TRUE(eventually([&] { return run.log_count(shown) == 4; }, 30s)) << run.log();
        EXPECT_EQ(run.log_count("view=failed"), 0u) << run.log();
        EXPECT_EQ(launches("/authorize?flow="), 4u) << run.log();
        const bool through_provider = c.page.find("/provider-logout") != std::string::npos;
        EXPECT_EQ(launches(provider.url("/logout")), through_provider ? 3u : 0u) << run.log();
        EXPECT_EQ(launches(), through_provider ? 7u : 4u) << run.log();
    }
}

// The broken cell's page as a search app writes it: a field that asks the server at each key
// (search as you type) and goes to the sign-in when the server refuses, and a sign-in button
// beside it. Typing is no request for the sign-in: the page's requests loop, and are paced after
// three launches. Tab to the button and Return on it is the person's: each opens the browser.
TEST_F(GuiSignInLoop, LettersTypedIntoASearchFieldAreNoRequestForTheSignInButReturnOnItsButtonIs) {
    const auto search_page = ks::test::Reply{
        200,
        {{"Content-Type", "text/html; charset=utf-8"}},
        "<!doctype html><html><body><input id=q autofocus placeholder=Search>"
        "<button onclick=\"location.href = '/auth/login?returnTo=%2Fprojects'\">Sign in</button><script>"
        "q.addEventListener('input', async () => {"
        "  const r = await fetch('/api/search?q=' + encodeURIComponent(q.value));"
        "  if (r.status === 401) location.href = '/auth/login?returnTo=%2Fprojects';"
        "});</script></body></html>"};
    struct Case {
        const char* name;
        std::vector<std::string> presses; // xdotool keys, one press each, 3 s apart
        std::size_t launches;
        bool paced;
    };
    const Case cases[] = {
        {"letters typed 3 s apart", {"a", "b", "c", "d", "e", "f", "g", "h"}, 3, true},
        {"Tab and Return on the sign-in button", {"Tab Return", "Tab Return", "Tab Return"}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeCell broken;
        broken.reject_sessions(true);
        broken.server().on("GET", "/", search_page);
        broken.server().on("GET", "/projects", search_page);
        broken.server().on("GET", "/api/search", ks::test::Reply{401, {}, {}});
        std::error_code ignored;
        fs::remove(record, ignored);
        DesktopProcess run(KS_BINARY);
        run.save_organization(broken.origin());
        run.start({{"BROWSER", browser.string()}});
        ASSERT_TRUE(run.wait_for_log(page_finished(broken.origin()), 30s)) << run.log();
        const auto windows = run.windows("Kestrune");
        ASSERT_EQ(windows.size(), 1u) << run.log();
        // A person's first key comes a moment after the page shows, once the field has the focus.
        ks::test::focus(windows.front());
        std::this_thread::sleep_for(1s);
        for (const auto& press : c.presses) {
            ks::test::raise(windows.front());
            ks::test::keys(windows.front(), press);
            std::this_thread::sleep_for(3s);
        }
        EXPECT_EQ(launches(), c.launches) << run.log();
        EXPECT_EQ(run.log_count("view=failed") > 0, c.paced) << run.log();
        EXPECT_EQ(broken.server().count("GET", "/api/search"), c.paced ? 4u : 0u) << run.log();
    }
}

} // namespace
