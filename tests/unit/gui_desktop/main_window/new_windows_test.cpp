// The real binary on pages of the organization that ask for windows of another site: from the
// page's script, from a frame of another site, and through a link with a new-window target. A
// person's click opens the browser once; the same request made by a script on its own opens
// nothing, however often it comes.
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

// What fills the whole page, so that a click anywhere in the window lands on it.
constexpr const char* fill = "position:fixed;inset:0;width:100%;height:100%;border:0";

std::string button(const std::string& on_click) {
    return std::string("<button style=\"") + fill + "\" onclick=\"" + on_click + "\">Open</button>";
}

// Three requests as the page loads, as an embed or an advertisement makes them.
std::string on_load(const std::string& script) {
    return "<script>addEventListener('load', () => { for (let i = 0; i < 3; ++i) { " + script + " } });</script>";
}

} // namespace

TEST(GuiMainWindowNewWindows, AWindowOfAnotherSiteOpensTheBrowserOnlyForThePersonsClick) {
    ks::test::FakeHttpServer other;
    const std::string wanted = other.url("/wanted");
    const std::string open = "window.open('" + wanted + "')";
    // The frame of another site: its script asks on its own (?asked=0) or on the person's click.
    other.on("GET", "/frame", [&](const ks::http::Request& request) {
        return html(request.query == "asked=1" ? button(open) : on_load(open));
    });

    struct Case {
        const char* name;
        bool asked; // the person clicks
        std::string page;
    };
    const std::string link = "<a id=\"link\" href=\"" + wanted + "\" target=\"_blank\" style=\"" + fill + "\">Open</a>";
    const Case cases[] = {
        {"window.open from the page, clicked", true, button(open)},
        {"window.open from the page, on its own", false, on_load(open)},
        {"window.open from a frame of another site, clicked", true,
         "<iframe src=\"" + other.url("/frame?asked=1") + "\" style=\"" + fill + "\"></iframe>"},
        {"window.open from a frame of another site, on its own", false,
         "<iframe src=\"" + other.url("/frame?asked=0") + "\" style=\"" + fill + "\"></iframe>"},
        {"a link with a new-window target, clicked", true, link},
        {"a link with a new-window target, clicked by a script", false,
         link + on_load("document.getElementById('link').click();")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeHttpServer cell;
        cell.on("GET", "/", html(c.page));
        const std::string home = cell.base_url() + "/";

        ks::test::DesktopProcess run(KS_BINARY);
        const ks::test::RecordingBrowser browser(run.home());
        ASSERT_NO_FATAL_FAILURE(ks::test::start_on_organization(run, browser, home));
        if (c.asked) {
            const auto windows = run.windows("Kestrune");
            ASSERT_EQ(windows.size(), 1u) << run.log();
            ks::test::raise(windows.front());
            ks::test::click(windows.front(), 300, 300);
            ASSERT_TRUE(ks::test::poll_until([&] { return browser.launches() > 0; }, 15s, 20ms)) << run.log();
        }
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(browser.text(), c.asked ? wanted + "\n" : "") << run.log();
        const auto ignored = run.log_count(ks::test::window_ignored + wanted);
        if (c.asked)
            EXPECT_EQ(ignored, 0u) << run.log();
        else
            EXPECT_GE(ignored, 1u) << run.log();
        // The window stayed on the organization's page.
        EXPECT_EQ(run.log_count(page_finished(home)), 1u) << run.log();
    }
}
