// The real binary on pages of the organization that send the window elsewhere and add a frame
// at the same moment: the window's rules judge the window's own load, never the frame beside it.
// A foreign page goes to BROWSER and the window comes back to the organization although a frame
// of the organization loads with it; a page of the organization stays in the window although a
// foreign frame loads with it, and nothing goes to BROWSER.
#include "desktop_process.hpp"
#include "fake_cell.hpp"
#include "fake_http_server.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"
#include "organization_start.hpp"
#include "poll.hpp"
#include "recording_browser.hpp"

#include <ks/base/url.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ks::test::html;
using ks::test::page_finished;
using namespace std::chrono_literals;

// The rounds cycle through four kinds: the person follows a link to a foreign page; a page of
// the organization sends the window to another of its pages; the person follows a link to a
// page of the organization that redirects to a foreign page; another page of the organization.
// Every other four rounds add the frame in the task after the window's navigation, so the
// engine decides the frame's navigation between the window's decision and its load start.
constexpr int rounds = 16;

enum class Kind { ForeignLink, Landing, RedirectedLink };

Kind kind(int round) {
    switch ((round - 1) % 4) {
    case 0: return Kind::ForeignLink;
    case 2: return Kind::RedirectedLink;
    default: return Kind::Landing;
    }
}
bool frame_later(int round) {
    return (round - 1) / 4 % 2 == 1;
}
std::string numbered(const std::string& path, int round) {
    return path + "?round=" + std::to_string(round);
}

} // namespace

TEST(GuiMainWindowFrames, TheWindowsOwnLoadDecidesNeverAFrameBesideIt) {
    ks::test::FakeCell cell;
    ks::test::FakeHttpServer foreign;
    foreign.on("GET", "/page", html("<h1>A foreign page</h1>"));
    foreign.on("GET", "/redirected", html("<h1>A foreign page a link of the cell leads to</h1>"));
    foreign.on("GET", "/frame", html("<p>A foreign frame"));

    // The organization's root starts the next round, and its other page goes back to the root.
    std::atomic<int> served{0};
    cell.server().on("GET", "/", [&](const ks::http::Request&) {
        const int round = ++served;
        if (round > rounds) return html("<h1>Home again</h1>");
        ks::url::QueryPairs query;
        switch (kind(round)) {
        case Kind::ForeignLink:
            query = {{"to", foreign.url(numbered("/page", round))},
                     {"frame", numbered("/frames/page", round)},
                     {"link", "1"}};
            break;
        case Kind::RedirectedLink:
            query = {
                {"to", numbered("/moved", round)}, {"frame", foreign.url(numbered("/frame", round))}, {"link", "1"}};
            break;
        case Kind::Landing:
            query = {{"to", numbered("/landing", round)}, {"frame", foreign.url(numbered("/frame", round))}};
            break;
        }
        if (frame_later(round)) query.emplace_back("later", "1");
        return ks::test::Reply{302, {{"Location", "/frames/away?" + ks::url::form_urlencode(query)}}, {}};
    });
    cell.server().on("GET", "/landing",
                     html("<h1>Another page of the cell</h1><script>addEventListener('load', () => "
                          "setTimeout(() => { location.href = '/'; }, 300));</script>"));
    cell.server().on("GET", "/moved", [&](const ks::http::Request& request) {
        return ks::test::Reply{302, {{"Location", foreign.url("/redirected?" + request.query)}}, {}};
    });

    ks::test::DesktopProcess run(KS_BINARY);
    run.save_organization(cell.origin());
    const ks::test::RecordingBrowser browser(run.home());
    run.start({{"BROWSER", browser.program().string()}});

    // Each round brings the window back to the root; a window that stays away is stranded. The
    // person follows the link of a round that has one.
    std::string window;
    while (served.load() <= rounds) {
        const int now = served.load();
        if (now >= 1 && kind(now) != Kind::Landing) {
            // The link rounds are the odd ones.
            const auto links = static_cast<std::size_t>((now + 1) / 2);
            ASSERT_TRUE(ks::test::poll_until(
                [&] { return cell.server().count("GET", "/frames/ready") == links || !run.running(); }, 20s, 20ms))
                << "round " << now << "\n"
                << run.log();
            if (window.empty()) {
                const auto windows = run.windows("Kestrune");
                ASSERT_EQ(windows.size(), 1u) << run.log();
                window = windows.front();
            }
            ks::test::keys(window, "Return");
        }
        ASSERT_TRUE(ks::test::poll_until([&] { return served.load() != now || !run.running(); }, 20s, 20ms))
            << "the window stayed away in round " << now << "\nBROWSER got:\n"
            << browser.text() << run.log();
        ASSERT_TRUE(run.running()) << run.log();
    }
    ASSERT_TRUE(run.wait_for_log(page_finished(cell.origin()), 20s)) << run.log();

    std::string expected;
    for (int round = 1; round <= rounds; ++round) {
        switch (kind(round)) {
        case Kind::ForeignLink: expected += foreign.url(numbered("/page", round)) + "\n"; break;
        case Kind::RedirectedLink: expected += foreign.url(numbered("/redirected", round)) + "\n"; break;
        case Kind::Landing: {
            const std::string landing = cell.server().url(numbered("/landing", round));
            EXPECT_EQ(run.log_count(page_finished(landing)), 1u) << "round " << round << "\n" << run.log();
            break;
        }
        }
    }
    // Only the foreign pages reached BROWSER, each once; no frame did.
    (void)ks::test::poll_until([&] { return browser.text().size() >= expected.size(); }, 5s, 20ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ks::test::sorted_lines(browser.text()), ks::test::sorted_lines(expected)) << run.log();
}
