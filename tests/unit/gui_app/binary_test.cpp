// The real binary under the test's display: the main window, its first pages, the app menu
// and Quit, and a page of another origin that finds no command bridge.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_http_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

using ks::test::DesktopProcess;
using ks::test::shell_output;

namespace {

constexpr auto page_finished = [](const std::string& url) { return "page load url=" + url + " event=finished"; };

// Sends keys to the focused window through the X test extension, as a keyboard would.
void keys(const std::string& window, const std::string& sequence) {
    shell_output("xdotool windowfocus --sync " + window + " 2>/dev/null; xdotool key --delay 250 " + sequence);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

    // Keep a picture once the page has painted: a blank window has only a handful of colours.
    const auto picture = ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-connect.png";
    const auto colours = "import -window root " + picture.string() + " && identify -format %k " + picture.string();
    for (int i = 0; i < 40 && std::atoi(shell_output(colours).c_str()) < 400; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(std::filesystem::exists(picture));

    // A picture of the open menu.
    keys(windows[0], "F10");
    shell_output("import -window root " + (ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-menu.png").string());
    keys(windows[0], "Escape");

    // The menu bar's "Kestrune" menu from the keyboard: F10 opens it, then the items in order.
    keys(windows[0], "F10 Down Return");
    EXPECT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html?view=connect"), std::chrono::seconds(10)))
        << app.log();
    keys(windows[0], "F10 Down Down Return");
    EXPECT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html?view=folders"), std::chrono::seconds(10)))
        << app.log();

    // The third item tells that the agent does not run yet.
    keys(windows[0], "F10 Down Down Down Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shell_output("import -window root " + (ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-agent-message.png").string());
    const auto all = shell_output("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " --name '.*'");
    EXPECT_GE(std::count(all.begin(), all.end(), '\n') + 1, 2) << "no message box";
    shell_output("xdotool key Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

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
    std::filesystem::create_directories(app.data_dir());
    std::ofstream(app.data_dir() / "settings.json") << "{\n  \"origin\": \"" << origin << "\"\n}";
    app.start();

    ASSERT_TRUE(app.wait_for_log("starting origin=" + origin)) << app.log();
    // The restore finds nothing to wait for, so the window goes on to the organization at once
    // (the opening view may not finish loading before that).
    ASSERT_TRUE(app.wait_for_log(page_finished(origin))) << app.log();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (cell.count("GET", "/report") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shell_output("import -window root " + (ks::test::artefacts_dir(KS_BUILD_DIR) / "main-window-organization.png").string());
    const auto reports = cell.requests("GET", "/report");
    ASSERT_EQ(reports.size(), 1u) << app.log();
    EXPECT_EQ(reports[0].query, "handler=undefined&desktop=true&replied=false");
}
