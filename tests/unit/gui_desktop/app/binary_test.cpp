// The real binary under the test's display: the main window, its first pages, the app menu
// and Quit, and a page of another origin that finds no command bridge.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "gui_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

using ks::test::DesktopProcess;
using ks::test::keys;
using ks::test::page_finished;
using ks::test::screenshot;
using ks::test::shell_output;

namespace {

// A page the menu opens loads in the running web process, which a busy machine schedules late.
constexpr std::chrono::seconds page_wait{60};

// The visible X windows of the process, of any title.
std::vector<std::string> visible_windows(const DesktopProcess& app) {
    std::stringstream all(
        shell_output("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " --name '.*'"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(all, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

std::pair<int, int> geometry(const std::string& window) {
    const auto out = shell_output("xdotool getwindowgeometry " + window);
    std::smatch m;
    static const std::regex size(R"(Geometry: (\d+)x(\d+))");
    if (!std::regex_search(out, m, size)) return {0, 0};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

} // namespace

TEST(RealBinary, MainWindowMenuAndQuit) {
    DesktopProcess app(KS_BINARY);
    app.start();
    ASSERT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html"))) << app.log();
    EXPECT_NE(app.log().find(" INFO ks_desktop: starting origin=none loopback="), std::string::npos) << app.log();

    auto windows = app.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << app.log();
    const auto [width, height] = geometry(windows[0]);
    EXPECT_EQ(width, 1280);
    // The web view is 1280 x 800; the menu bar sits above it inside the window.
    EXPECT_GE(height, 800);
    EXPECT_LE(height, 860);

    // The connect view is painted: the page's paper colour fills most of the window and its
    // button is drawn in the ink colour (light scheme, or the dark scheme's pair).
    const auto picture = ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-connect.png";
    long paper = 0, button = 0;
    // Within 1%: the display draws exact colours.
    const auto pixels_of = [](const std::filesystem::path& p, const std::string& c) {
        return ks::test::pixels_of(p, c, 1);
    };
    const bool painted = ks::test::eventually([&] {
        screenshot(picture, windows[0]);
        const long light_paper = pixels_of(picture, "#f6f7f9"), dark_paper = pixels_of(picture, "#14191f");
        const bool light = light_paper >= dark_paper;
        paper = light ? light_paper : dark_paper;
        button = pixels_of(picture, light ? "#1e2a3a" : "#e8ebef");
        return paper > 1280L * 800 / 2 && button > 1500;
    });
    EXPECT_TRUE(painted) << "paper pixels " << paper << ", ink pixels " << button;

    // A picture of the open menu.
    keys(windows[0], "F10");
    screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-menu.png");
    keys(windows[0], "Escape");

    // The menu bar's "Kestrune" menu from the keyboard: F10 opens it, then the items in order.
    keys(windows[0], "F10 Down Return");
    EXPECT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html?view=connect"), page_wait))
        << app.log();
    keys(windows[0], "F10 Down Down Return");
    EXPECT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html?view=folders"), page_wait))
        << app.log();

    // The third item tells that the agent does not run yet.
    const auto before = visible_windows(app);
    keys(windows[0], "F10 Down Down Down Return");
    std::string box;
    EXPECT_TRUE(ks::test::eventually(
        [&] {
            for (const auto& id : visible_windows(app))
                if (std::find(before.begin(), before.end(), id) == before.end()) box = id;
            return !box.empty();
        },
        std::chrono::seconds(10)))
        << "no message box";
    screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-agent-message.png");
    keys(box, "Escape");
    EXPECT_TRUE(ks::test::eventually([&] { return visible_windows(app) == before; }, std::chrono::seconds(10)))
        << "the message box stayed";

    // Below the separator: Quit, the last entry, ends the application normally.
    keys(windows[0], "F10 Up Return");
    const auto code = app.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(code) << app.log();
    EXPECT_EQ(*code, 0);
}

TEST(RealBinary, AnOrganizationPageFindsNoCommandBridge) {
    ks::test::FakeHttpServer cell;
    const std::string origin = "http://127.0.0.1:" + std::to_string(cell.port()) + "/";
    // The organization's page tries the bridge the way the app's page calls it and reports
    // what it saw.
    cell.on("GET", "/",
            {200,
             {{"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", "ks_session=abc; Path=/"}},
             R"(<!doctype html><title>Cell</title><p>cell</p><script>
const seen = {
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrune),
  desktop: String(window.__KESTRUNE_DESKTOP__),
  replied: 'false',
};
document.addEventListener('kestrune-reply', () => { seen.replied = 'true'; });
document.dispatchEvent(new CustomEvent('kestrune-invoke',
  { detail: JSON.stringify({ id: 1, command: 'current_address', args: {} }) }));
setTimeout(() => fetch('/report?' + new URLSearchParams(seen)), 1500);
</script>)"});
    cell.on("GET", "/report", {204, {}, ""});

    DesktopProcess app(KS_BINARY);
    app.save_organization(origin);
    app.start();

    ASSERT_TRUE(app.wait_for_log("starting origin=" + origin)) << app.log();
    // The restore finds nothing to wait for, so the window goes on to the organization at once
    // (the opening view may not finish loading before that).
    ASSERT_TRUE(app.wait_for_log(page_finished(origin))) << app.log();

    (void)ks::test::eventually([&] { return cell.count("GET", "/report") > 0; }); // the count is asserted below
    screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-organization.png");
    const auto reports = cell.requests("GET", "/report");
    ASSERT_EQ(reports.size(), 1u) << app.log();
    EXPECT_EQ(reports[0].query, "handler=undefined&desktop=true&replied=false");
}
