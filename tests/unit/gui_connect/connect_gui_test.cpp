// Connecting to an organization with the real binary, as a person would: type the address,
// press Enter, use the organization's page; links to other sites go to the BROWSER program
// and the organization's /auth/login never loads in the window.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_http_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::shell_output;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path artefacts() { return ks::test::artefacts_dir(KS_BUILD_DIR); }

// Keeps a picture of the whole screen under this name.
void screenshot(const std::string& name) { shell_output("import -window root " + (artefacts() / name).string()); }

// The X id of the visible main window ("Kestrune"), empty when none.
std::string main_window(const DesktopProcess& run) {
    const auto windows = run.windows("Kestrune");
    return windows.empty() ? std::string() : windows.front();
}

std::string page_finished(const std::string& url) { return "page load url=" + url + " event=finished"; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Types into the focused field and presses Enter, through the X test extension.
void type_and_enter(const std::string& window, const std::string& text) {
    shell_output("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
    shell_output("xdotool type --delay 40 '" + text + "'");
    std::this_thread::sleep_for(300ms);
    shell_output("xdotool key Return");
}

// A left click at a point of the window's client area.
void click(const std::string& window, int x, int y) {
    shell_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Pixels of the screenshot near the colour (the error line's text), light or dark scheme.
long pixels_of(const fs::path& picture, const std::string& colour) {
    auto out = shell_output("convert " + picture.string() + " -fuzz 12% -fill '#00ff00' -opaque '" + colour +
                  "' -fill black +opaque '#00ff00' -fill white -opaque '#00ff00' -format '%[fx:int(mean*w*h)]' info:");
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

// The organization's page: three large links stacked from the top, easy to hit.
constexpr const char* kOrganizationPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Cell</title>
<style>body{margin:0;font:32px sans-serif} a{display:block;height:200px;line-height:200px;padding-left:40px}
#away{background:#dde} #redirect{background:#ded} #login{background:#edd}</style></head>
<body><a id="away" href="https://elsewhere.invalid/page?x=1">Another site</a>
<a id="redirect" href="/go-elsewhere">Moved away</a>
<a id="login" href="/auth/login?returnTo=%2Fprojects">Sign in</a>
<script>document.getElementById('login').addEventListener('click',
  () => fetch('/clicked', {keepalive: true}));</script></body></html>)";

class GuiConnect : public ::testing::Test {
protected:
    void SetUp() override {
        cell.on("GET", "/auth/providers", ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"});
        cell.on("GET", "/", ks::test::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, kOrganizationPage});
        cell.on("GET", "/go-elsewhere",
                ks::test::Reply{302, {{"Location", "https://elsewhere.invalid/redirected"}}, ""});
        cell.on("GET", "/auth/login", ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<p>login</p>"});
        cell.on("GET", "/clicked", ks::test::Reply{204, {}, ""});
        origin = cell.base_url() + "/";

        // The BROWSER program records each argument it is started with, one per line.
        browser = run.home() / "browser";
        record = run.home() / "browser.record";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
    }

    // Starts the binary and waits until the connect view shows and its field has the focus.
    std::string start_on_connect_view() {
        run.start({{"BROWSER", browser.string()}});
        EXPECT_TRUE(run.wait_for_log(page_finished("kestrune://app/index.html"))) << run.log();
        std::string window;
        eventually([&] { return !(window = main_window(run)).empty(); });
        std::this_thread::sleep_for(700ms);
        return window;
    }

    std::string recorded() const { return read_file(record); }

    ks::test::FakeHttpServer cell;
    DesktopProcess run{KS_BINARY};
    std::string origin;
    fs::path browser;
    fs::path record;
};

TEST_F(GuiConnect, TypedAddressShowsTheOrganizationAndKeepsTheWindowThere) {
    const auto window = start_on_connect_view();
    ASSERT_FALSE(window.empty()) << run.log();
    type_and_enter(window, cell.base_url());

    // The organization's page in the main window, and the address remembered.
    ASSERT_TRUE(run.wait_for_log(page_finished(origin))) << run.log();
    EXPECT_EQ(cell.count("GET", "/auth/providers"), 1u);
    EXPECT_EQ(read_file(run.data_dir() / "settings.json"), "{\n  \"origin\": \"" + origin + "\"\n}");
    std::this_thread::sleep_for(700ms);
    screenshot("gui-connect-organization.png");

    // A link to another site: the BROWSER program gets it, the window goes back to the
    // organization.
    const auto shown = run.log_count(page_finished(origin));
    click(window, 300, 100);
    ASSERT_TRUE(eventually([&] { return recorded().find("https://elsewhere.invalid/page?x=1\n") != std::string::npos; }))
        << run.log();
    EXPECT_TRUE(eventually([&] { return run.log_count(page_finished(origin)) > shown; })) << run.log();
    std::this_thread::sleep_for(500ms);
    screenshot("gui-connect-after-foreign-link.png");

    // A page of the organization that the server redirects to another site is caught the same
    // way when the other site starts loading.
    const auto shown_again = run.log_count(page_finished(origin));
    click(window, 300, 300);
    EXPECT_TRUE(eventually([&] { return recorded().find("https://elsewhere.invalid/redirected\n") != std::string::npos; }))
        << run.log();
    EXPECT_TRUE(eventually([&] { return run.log_count(page_finished(origin)) > shown_again; })) << run.log();
    EXPECT_EQ(cell.count("GET", "/go-elsewhere"), 1u);

    // The organization's sign-in page is refused by the window: the app asks the cell for a
    // sign-in bound to its loopback instead (this cell starts none, so the failed view shows).
    click(window, 300, 500);
    ASSERT_TRUE(eventually([&] { return cell.count("GET", "/clicked") == 1; })) << "the click missed the link";
    ASSERT_TRUE(run.wait_for_log("the sign-in did not start")) << run.log();
    const auto starts = cell.requests("GET", "/auth/login");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].query.find("returnTo=%2Fprojects&loopback="), std::string::npos) << starts[0].query;
    EXPECT_EQ(run.log().find(page_finished(cell.url("/auth/login"))), std::string::npos);
    EXPECT_EQ(recorded().find("/auth/login"), std::string::npos);
    screenshot("gui-connect-after-login-link.png");
}

TEST_F(GuiConnect, RefusedAddressShowsItsErrorLine) {
    const auto window = start_on_connect_view();
    ASSERT_FALSE(window.empty()) << run.log();
    const auto before = artefacts() / "gui-connect-refused-before.png";
    shell_output("import -window root " + before.string());

    type_and_enter(window, "http://cell.example");
    std::this_thread::sleep_for(1500ms);
    const auto after = artefacts() / "gui-connect-refused.png";
    shell_output("import -window root " + after.string());

    // The error line is drawn in the page's error colour (light or dark scheme).
    const long light = pixels_of(after, "#b42318") - pixels_of(before, "#b42318");
    const long dark = pixels_of(after, "#f97066") - pixels_of(before, "#f97066");
    EXPECT_GT(std::max(light, dark), 50) << "no error line on the screen";

    // Nothing was asked of any server, nothing saved, the window stayed on the connect view.
    EXPECT_FALSE(fs::exists(run.data_dir() / "settings.json"));
    EXPECT_EQ(run.log().find("page load url=http"), std::string::npos) << run.log();
}

} // namespace
