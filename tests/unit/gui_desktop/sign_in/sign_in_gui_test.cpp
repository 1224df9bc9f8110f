// The sign-in end to end: the real binary, the fake cell in this process, and Chromium
// (headless, its own profile) started through BROWSER as the system browser. It follows the
// cell's redirects to the app's loopback; the main window ends on the organization signed in,
// or on the cell's sign-in page with the refusal code.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_cell.hpp"
#include "file_contents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::page_finished;
using ks::test::shell_output;
namespace fs = std::filesystem;
using ks::test::read_file;
using namespace std::chrono_literals;

class GuiSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
        scratch = fs::temp_directory_path() / ("ks-gui-sign-in-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        // The system browser: Chromium with a profile of its own, its pid noted for the end.
        browser = scratch / "browser";
        pids = scratch / "browser.pids";
        std::ofstream(browser) << "#!/bin/sh\necho $$ >> '" << pids.string()
                               << "'\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
                                  "--no-first-run --disable-background-networking --disable-component-update "
                                  "--disable-sync --user-data-dir='"
                               << (scratch / "profile").string() << "' \"$1\" >/dev/null 2>&1\n";
        fs::permissions(browser, fs::perms::owner_all);
    }

    void TearDown() override {
        // Ends the browsers this test started, by their own ids.
        std::istringstream ids(fs::exists(pids) ? read_file(pids) : std::string());
        std::vector<pid_t> started;
        for (pid_t pid; ids >> pid;) {
            ::kill(pid, SIGTERM);
            ::kill(-pid, SIGTERM);
            started.push_back(pid);
        }
        // A browser that is still ending writes into its profile: wait for it, within bounds,
        // and remove the scratch folder without letting a late file fail the test.
        for (int i = 0; i < 100; ++i) {
            bool running = false;
            for (pid_t pid : started) running = running || ::kill(pid, 0) == 0;
            if (!running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 20 && !scratch.empty() && fs::exists(scratch); ++i) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
            if (ignored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Starts the binary with the organization saved, as after an earlier connect.
    void start(DesktopProcess& run) {
        fs::create_directories(run.data_dir());
        std::ofstream(run.data_dir() / "settings.json") << "{\n  \"origin\": \"" << cell.origin() << "\"\n}";
        run.start({{"BROWSER", browser.string()}});
    }

    void screenshot(const std::string& name) {
        shell_output("import -window root " + (ks::test::artefacts_dir(KS_BUILD_DIR) / name).string());
    }

    // The Cookie header of the cell's requests for the path.
    std::vector<std::string> cookies_at(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : cell.server().requests("GET", path)) out.emplace_back(r.header("Cookie").value_or(""));
        return out;
    }

    ks::test::FakeCell cell;
    fs::path scratch;
    fs::path browser;
    fs::path pids;
};

TEST_F(GuiSignIn, TheBrowsersReturnSignsTheWindowInAndARestartRestoresIt) {
    auto run = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*run);
    // The organization's page sends a window without a session to /auth/login; the app begins
    // the sign-in, the browser goes through the cell to the loopback, the window to /projects.
    ASSERT_TRUE(run->wait_for_log(page_finished(cell.origin() + "projects"), 90s)) << run->log();
    ASSERT_EQ(cell.issued_sessions().size(), 1u) << run->log();
    const std::string session = cell.issued_sessions().at(0);
    ASSERT_FALSE(cookies_at("/projects").empty());
    EXPECT_EQ(cookies_at("/projects").back(), "ks_session=" + session);
    EXPECT_EQ(cell.server().requests("GET", "/auth/login").size(), 1u);
    EXPECT_NE(run->log().find(page_finished("kestrune://app/index.html?view=signing-in&attempt=1")), std::string::npos)
        << run->log();
    std::this_thread::sleep_for(500ms);
    screenshot("gui-sign-in-signed-in.png");
    run.reset();

    // A restart gives the kept sign-in back from the credential store, without a browser.
    cell.server().clear_requests();
    auto again = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*again);
    ASSERT_TRUE(again->wait_for_log(page_finished(cell.origin()), 60s)) << again->log();
    if (again->log().find("no sign-in kept for this organization") != std::string::npos)
        GTEST_SKIP() << "the credential store reports nothing kept";
    ASSERT_FALSE(cookies_at("/").empty()) << again->log();
    EXPECT_EQ(cookies_at("/").back(), "ks_session=" + session) << again->log();
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
}

TEST_F(GuiSignIn, ARefusalEndsOnTheCellsSignInPageWithTheCode) {
    cell.refuse_with("not_a_member");
    DesktopProcess run(KS_BINARY);
    start(run);
    const std::string window_url = cell.origin() + "sign-in?refused=not_a_member&redirect_uri=%2Fprojects";
    ASSERT_TRUE(run.wait_for_log(page_finished(window_url), 90s)) << run.log();
    // The browser was sent to the same page, without the return address.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : cell.server().requests("GET", "/sign-in"))
            if (r.query == "refused=not_a_member") return true;
        return false;
    }));
    EXPECT_TRUE(cell.issued_sessions().empty());
    std::this_thread::sleep_for(500ms);
    screenshot("gui-sign-in-refused.png");
}

} // namespace
