// The real binary on an organization whose own address leads to another site, and on one whose
// page the person uses to visit other sites: a loop reaches the browser once and the window
// rests on the connect view; each of the person's clicks or key presses reaches it once.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "gui_input.hpp"
#include "organization_start.hpp"
#include "poll.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ks::test::connect_view;
using ks::test::html;
using ks::test::leads_elsewhere;
using ks::test::page_finished;
using ks::test::window_ignored;
using namespace std::chrono_literals;

} // namespace

// A moved organization (its root answers with a redirect to another site) and one whose root
// page sends the window elsewhere by script as it loads.
TEST(GuiMainWindowWayHome, AnOrganizationThatLeadsElsewhereReachesTheBrowserOnceAndRestsOnTheConnectView) {
    struct Case {
        const char* name;
        std::function<ks::test::Reply(const std::string& elsewhere)> root;
        bool typing = false; // the person types into the page's field all the while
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
        // Typed text is no request to leave: the letters end no way back to the organization.
        {"the root page leaves 2 s after it loads while the person types into its field",
         [](const std::string& elsewhere) {
             return html("<input autofocus placeholder=Search><script>setTimeout(() => { location.href = '" +
                         elsewhere + "'; }, 2000);</script>");
         },
         true},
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
        std::atomic<bool> typed{false};
        std::thread person;
        if (c.typing) {
            std::vector<std::string> windows;
            ASSERT_TRUE(ks::test::poll_until([&] { return !(windows = run.windows("Kestrune")).empty(); }, 20s, 50ms))
                << run.log();
            person = std::thread([&, window = windows.front()] {
                // Letters until the window has rested on the connect view for a while.
                const auto rested = [&] { return run.log_count(page_finished(connect_view)) > 0; };
                for (int key = 0; key < 100 && !rested(); ++key)
                    ks::test::keys(window, std::string(1, static_cast<char>('a' + key % 26)));
                for (int key = 0; key < 8; ++key) ks::test::keys(window, "x");
                typed = true;
            });
        }
        const struct Joins {
            std::thread& person;
            ~Joins() {
                if (person.joinable()) person.join();
            }
        } joins{person};

        ASSERT_TRUE(run.wait_for_log(page_finished(connect_view), 40s))
            << "browser launches: " << browser.launches() << "\n"
            << run.log();
        const auto roots = cell.count("GET", "/");
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(ks::test::poll_until([&] { return typed || !c.typing; }, 30s, 50ms));
        EXPECT_EQ(cell.count("GET", "/"), roots) << "the window went on loading the organization";
        EXPECT_EQ(browser.text(), elsewhere + "\n");
        EXPECT_EQ(run.log_count(leads_elsewhere + elsewhere), 1u) << run.log();
        EXPECT_EQ(run.log_count(page_finished(connect_view)), 1u) << run.log();
    }
}

namespace {

// A page of the organization that the person presses, on a link or a button, to reach another
// site: T in the page is the other site's page, and the cell's /api/portal answers with its
// address after 1.5 s, once the engine has let go of the press's gesture.
struct PressCase {
    const char* name;
    std::string page;
    bool leaves;     // the window itself goes to T (else a new window is asked for)
    std::string act; // "click", or the keys that reach and press the button
    std::size_t presses = 2;
    std::size_t ignored = 0; // windows refused per press
    std::string opens = {};  // what the browser gets per press; empty: T
};

// A button that fills the page and runs `handler` in an async function when pressed.
std::string button(const std::string& handler) {
    return "<button style=\"position:fixed;inset:0;width:100%;height:100%\" onclick=\"(async () => { " + handler +
           " })()\">Billing</button>";
}

// Each press opens the browser once with T and the window stays with the organization, however
// long the page took; what a press must not open, it does not.
void expect_each_press_opens_the_browser_once(const PressCase& c) {
    SCOPED_TRACE(c.name);
    ks::test::FakeHttpServer cell;
    ks::test::FakeHttpServer other;
    const std::string portal = other.url("/portal");
    other.on("GET", "/portal", html("<h1>The portal</h1>"));
    other.on("POST", "/portal", html("<h1>The portal</h1>"));
    cell.on("GET", "/api/portal",
            {200, {{"Content-Type", "application/json"}}, "{\"url\":\"" + portal + "\"}", 1500ms});
    std::string page = c.page;
    for (auto at = page.find("{T}"); at != std::string::npos; at = page.find("{T}", at)) page.replace(at, 3, portal);
    cell.on("GET", "/", html(page));
    const std::string home = cell.base_url() + "/";

    ks::test::DesktopProcess run(KS_BINARY);
    const ks::test::RecordingBrowser browser(run.home());
    ASSERT_NO_FATAL_FAILURE(ks::test::start_on_organization(run, browser, home));
    const auto windows = run.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << run.log();

    std::string opened;
    for (std::size_t press = 1; press <= c.presses; ++press) {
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
        std::this_thread::sleep_for(1500ms); // what a press must not open has had its time
        EXPECT_EQ(browser.launches(), press) << run.log();
        EXPECT_EQ(run.log_count(window_ignored + portal), press * c.ignored) << run.log();
        opened += (c.opens.empty() ? portal : c.opens) + "\n";
    }
    EXPECT_EQ(browser.text(), opened);
    EXPECT_EQ(run.log_count(leads_elsewhere), 0u) << run.log();
    EXPECT_EQ(run.log_count(page_finished(connect_view)), 0u) << run.log();
}

} // namespace

// A plain link, pressed soon after the window came back each time; buttons that go after asking
// their server or after a "Redirecting…" pause, or open a new tab, or many tabs at once.
TEST(GuiMainWindowWayHome, EachPressOnALinkOrButtonToAnotherSiteOpensTheBrowserOnce) {
    const PressCase cases[] = {
        {"a link", "<a href=\"{T}\" style=\"position:fixed;inset:0\">The portal</a>", true, "click", 3},
        {"goes after an awaited request", button("await fetch('/api/portal'); location.href = '{T}';"), true, "click"},
        {"goes after a 1.5 s wait", button("setTimeout(() => { location.href = '{T}'; }, 1500);"), true, "click"},
        {"goes after an awaited request, by keyboard", button("await fetch('/api/portal'); location.href = '{T}';"),
         true, "Tab Return"},
        {"goes after the router's own address and a request",
         button("history.pushState({}, '', '/billing'); await fetch('/api/portal'); location.href = '{T}';"), true,
         "click"},
        {"opens a window after an awaited request", button("await fetch('/api/portal'); window.open('{T}', '_blank');"),
         false, "click"},
        {"asks for five windows at once", button("for (let i = 0; i < 5; ++i) window.open('{T}', '_blank');"), false,
         "click", 2, 4},
    };
    for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(expect_each_press_opens_the_browser_once(c));
}

// The other ways real web apps write such a handler: the address from the server after two
// requests, an XHR's callback, a 3 s pause, microtasks with a message and an animation frame, a
// form posted to the other site, and Space on the button.
TEST(GuiMainWindowWayHome, EachPressOnAButtonWrittenAsWebAppsWriteThemOpensTheBrowserOnce) {
    const PressCase cases[] = {
        {"goes where its server says after two requests",
         button("await fetch('/api/portal'); const r = await fetch('/api/portal'); location.assign((await "
                "r.json()).url);"),
         true, "click"},
        {"goes from an XHR's callback",
         button("const x = new XMLHttpRequest(); x.onload = () => { location.href = '{T}'; }; x.open('GET', "
                "'/api/portal'); x.send();"),
         true, "click"},
        {"goes after a 3 s wait", button("setTimeout(() => { location.href = '{T}'; }, 3000);"), true, "click"},
        {"goes after a microtask", button("await Promise.resolve(); location.href = '{T}';"), true, "click"},
        {"goes after a message to itself",
         button("await new Promise(r => { window.addEventListener('message', r, { once: true }); postMessage('go', "
                "'*'); }); "
                "location.href = '{T}';"),
         true, "click"},
        {"goes after an animation frame", button("await new Promise(requestAnimationFrame); location.href = '{T}';"),
         true, "click"},
        {"posts a form to the other site",
         "<form method=\"post\" action=\"{T}\"><button style=\"position:fixed;inset:0;width:100%;height:100%\">Pay"
         "</button></form>",
         true, "click"},
        {"goes after an awaited request, by keyboard with Space",
         button("await fetch('/api/portal'); location.href = '{T}';"), true, "Tab space"},
        // "Write to support": a mail or phone link once the server answered or after a pause,
        // long after the engine let go of the press.
        {"writes to support after an awaited request",
         button("await fetch('/api/portal'); location.href = 'mailto:help@example.org';"), false, "click", 2, 0,
         "mailto:help@example.org"},
        {"writes to support after a 3 s wait",
         button("setTimeout(() => { location.href = 'mailto:help@example.org'; }, 3000);"), false, "click", 2, 0,
         "mailto:help@example.org"},
        {"calls after a 1.5 s wait", button("setTimeout(() => { location.href = 'tel:+4930123'; }, 1500);"), false,
         "click", 2, 0, "tel:+4930123"},
    };
    for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(expect_each_press_opens_the_browser_once(c));
}

// People double-click links. A double-click 60 ms apart on a link to another site, also one whose
// click handler works a while first (as click tracking does), so that the second click comes
// before the first one's page started: the site reaches the browser once or twice, and the
// window stays with the organization each time.
TEST(GuiMainWindowWayHome, ADoubleClickOnALinkToAnotherSiteLeavesTheWindowWithTheOrganization) {
    struct Case {
        const char* name;
        std::string handler; // the link's onclick
    };
    const Case cases[] = {
        {"a plain link", ""},
        {"a link whose click handler works 50 ms first", "const end = Date.now() + 50; while (Date.now() < end) {}"},
        // The second press reaches the window before the first click's page starts.
        {"a link whose click handler works 150 ms first",
         "const end = Date.now() + 150; while (Date.now() < end) {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::test::FakeHttpServer cell;
        ks::test::FakeHttpServer other;
        const std::string docs = other.url("/docs");
        other.on("GET", "/docs", html("<h1>Docs</h1>"));
        cell.on(
            "GET", "/",
            html("<a href=\"" + docs + "\" onclick=\"" + c.handler + "\" style=\"position:fixed;inset:0\">Docs</a>"));
        const std::string home = cell.base_url() + "/";
        ks::test::DesktopProcess run(KS_BINARY);
        const ks::test::RecordingBrowser browser(run.home());
        ASSERT_NO_FATAL_FAILURE(ks::test::start_on_organization(run, browser, home));
        const auto windows = run.windows("Kestrune");
        ASSERT_EQ(windows.size(), 1u) << run.log();
        for (std::size_t twice = 1; twice <= 5; ++twice) {
            const auto launches = browser.launches();
            const auto homes = run.log_count(page_finished(home));
            ks::test::raise(windows.front());
            ks::test::double_click(windows.front(), 300, 300, 60);
            ASSERT_TRUE(ks::test::poll_until([&] { return browser.launches() > launches; }, 15s, 20ms))
                << "double-click " << twice << "\n"
                << run.log();
            ASSERT_TRUE(ks::test::poll_until([&] { return run.log_count(page_finished(home)) > homes; }, 15s, 20ms))
                << "the window is not on the organization after double-click " << twice << "\n"
                << run.log();
            std::this_thread::sleep_for(1s); // a second load of the site has had its time
            EXPECT_LE(browser.launches(), launches + 2) << run.log();
            ASSERT_EQ(run.log_count(leads_elsewhere), 0u) << "double-click " << twice << "\n" << run.log();
            ASSERT_EQ(run.log_count(page_finished(connect_view)), 0u) << run.log();
        }
        EXPECT_EQ(browser.text().find(home), std::string::npos) << browser.text();
    }
}
