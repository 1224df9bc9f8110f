// The real binary on an organization whose own address leads to another site, and on one whose
// page the person uses to visit other sites: a loop reaches the browser once and the window
// rests on the connect view; each of the person's clicks reaches it once.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "gui_input.hpp"
#include "organization_start.hpp"
#include "poll.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using ks::test::html;
using ks::test::page_finished;
using namespace std::chrono_literals;

const std::string connect_view = "kestrune://app/index.html?view=connect";
const std::string leads_elsewhere = "WARN ks_desktop: the organization's address leads to another site url=";

} // namespace

// A moved organization (its root answers with a redirect to another site) and one whose root
// page sends the window elsewhere by script as it loads.
TEST(GuiMainWindowWayHome, AnOrganizationThatLeadsElsewhereReachesTheBrowserOnceAndRestsOnTheConnectView) {
    struct Case {
        const char* name;
        std::function<ks::test::Reply(const std::string& elsewhere)> root;
    };
    const Case cases[] = {
        {"the root redirects",
         [](const std::string& elsewhere) {
             return ks::test::Reply{302, {{"Location", elsewhere}}, {}};
         }},
        {"the root page's script goes elsewhere",
         [](const std::string& elsewhere) {
             return html("<p>Moving<script>location.href = '" + elsewhere + "';</script>");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeHttpServer cell;
        ks::test::FakeHttpServer other;
        const std::string elsewhere = other.url("/new-home");
        other.on("GET", "/new-home", html("<h1>The organization's new home</h1>"));
        cell.on("GET", "/", [&](const ks::http::Request&) { return c.root(elsewhere); });

        ks::test::DesktopProcess run(KS_BINARY);
        run.save_organization(cell.base_url() + "/");
        const ks::test::RecordingBrowser browser(run.home());
        run.start({{"BROWSER", browser.program().string()}});

        ASSERT_TRUE(run.wait_for_log(page_finished(connect_view), 20s))
            << "browser launches: " << browser.launches() << "\n"
            << run.log();
        const auto roots = cell.count("GET", "/");
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(cell.count("GET", "/"), roots) << "the window went on loading the organization";
        EXPECT_EQ(browser.text(), elsewhere + "\n");
        EXPECT_EQ(run.log_count(leads_elsewhere + elsewhere), 1u) << run.log();
        EXPECT_EQ(run.log_count(page_finished(connect_view)), 1u) << run.log();
    }
}

// The person follows a link to another site three times, each soon after the window came back:
// each click opens the browser once, and the window returns each time.
TEST(GuiMainWindowWayHome, EachClickOnALinkToAnotherSiteOpensTheBrowserOnce) {
    ks::test::FakeHttpServer cell;
    ks::test::FakeHttpServer other;
    const std::string elsewhere = other.url("/docs");
    other.on("GET", "/docs", html("<h1>Documents</h1>"));
    cell.on("GET", "/", html("<a href=\"" + elsewhere + "\" style=\"position:fixed;inset:0\">The documents</a>"));
    const std::string home = cell.base_url() + "/";

    ks::test::DesktopProcess run(KS_BINARY);
    const ks::test::RecordingBrowser browser(run.home());
    ASSERT_NO_FATAL_FAILURE(ks::test::start_on_organization(run, browser, home));
    const auto windows = run.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << run.log();

    for (std::size_t click = 1; click <= 3; ++click) {
        ks::test::raise(windows.front());
        ks::test::click(windows.front(), 300, 300);
        ASSERT_TRUE(ks::test::poll_until([&] { return browser.launches() == click; }, 15s, 20ms))
            << "click " << click << ": " << browser.launches() << " launches\n"
            << run.log();
        ASSERT_TRUE(ks::test::poll_until([&] { return run.log_count(page_finished(home)) == click + 1; }, 15s, 20ms))
            << "the window did not come back after click " << click << "\n"
            << run.log();
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(browser.text(), elsewhere + "\n" + elsewhere + "\n" + elsewhere + "\n");
    EXPECT_EQ(run.log_count(leads_elsewhere), 0u) << run.log();
    EXPECT_EQ(run.log_count(page_finished(connect_view)), 0u) << run.log();
}
