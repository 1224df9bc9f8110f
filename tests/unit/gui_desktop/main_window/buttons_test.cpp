// The real binary on an organization whose buttons reach another site as real web apps write
// them: after asking their server, after a "Redirecting…" pause, in a new tab, or in many tabs at
// once. Each press of the person's opens the browser once and the window stays with the
// organization, however long the button took.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "gui_input.hpp"
#include "organization_start.hpp"
#include "poll.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using ks::test::html;
using ks::test::page_finished;
using namespace std::chrono_literals;

const std::string leads_elsewhere = "WARN ks_desktop: the organization's address leads to another site";
const std::string ignored = "a page asked for a window of another site without a person's act; ignored";

} // namespace

TEST(GuiMainWindowButtons, EachPressOfAButtonToAnotherSiteOpensTheBrowserOnce) {
    struct Case {
        const char* name;
        std::string handler; // the button's click handler; T is the other site's page
        bool leaves;         // the window itself goes to T (else a new window is asked for)
        std::string act;     // "click", or the keys that reach and press the button
        std::size_t ignored; // windows refused per press
    };
    const Case cases[] = {
        {"goes after an awaited request", "await fetch('/api/portal'); location.href = T;", true, "click", 0},
        {"goes after a 1.5 s wait", "setTimeout(() => { location.href = T; }, 1500);", true, "click", 0},
        {"goes after an awaited request, by keyboard", "await fetch('/api/portal'); location.href = T;", true,
         "Tab Return", 0},
        {"goes after the router's own address and a request",
         "history.pushState({}, '', '/billing'); await fetch('/api/portal'); location.href = T;", true, "click", 0},
        {"opens a window after an awaited request", "await fetch('/api/portal'); window.open(T, '_blank');", false,
         "click", 0},
        {"asks for five windows at once", "for (let i = 0; i < 5; ++i) window.open(T, '_blank');", false, "click", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeHttpServer cell;
        ks::test::FakeHttpServer other;
        const std::string portal = other.url("/portal");
        other.on("GET", "/portal", html("<h1>The portal</h1>"));
        // The server answers after the engine has let go of the click's gesture.
        cell.on("GET", "/api/portal", {200, {{"Content-Type", "application/json"}}, "{}", 1500ms});
        cell.on("GET", "/",
                html("<button style=\"position:fixed;inset:0;width:100%;height:100%\" onclick=\"(async () "
                     "=> { const T = '" +
                     portal + "'; " + c.handler + " })()\">Billing</button>"));
        const std::string home = cell.base_url() + "/";

        ks::test::DesktopProcess run(KS_BINARY);
        const ks::test::RecordingBrowser browser(run.home());
        ASSERT_NO_FATAL_FAILURE(ks::test::start_on_organization(run, browser, home));
        const auto windows = run.windows("Kestrune");
        ASSERT_EQ(windows.size(), 1u) << run.log();

        for (std::size_t press = 1; press <= 2; ++press) {
            ks::test::raise(windows.front());
            if (c.act == "click")
                ks::test::click(windows.front(), 300, 300);
            else
                ks::test::keys(windows.front(), c.act);
            ASSERT_TRUE(ks::test::poll_until([&] { return browser.launches() >= press; }, 15s, 20ms))
                << "press " << press << ": " << browser.launches() << " launches\n"
                << run.log();
            const std::size_t homes = c.leaves ? press + 1 : 1;
            ASSERT_TRUE(ks::test::poll_until([&] { return run.log_count(page_finished(home)) == homes; }, 15s, 20ms))
                << "the window is not on the organization after press " << press << "\n"
                << run.log();
            std::this_thread::sleep_for(2s); // what a press must not open has had its time
            EXPECT_EQ(browser.launches(), press) << run.log();
            EXPECT_EQ(run.log_count(ignored), press * c.ignored) << run.log();
        }
        EXPECT_EQ(browser.text(), portal + "\n" + portal + "\n");
        EXPECT_EQ(run.log_count(leads_elsewhere), 0u) << run.log();
        EXPECT_EQ(run.log_count(page_finished("kestrune://app/index.html?view=connect")), 0u) << run.log();
    }
}
