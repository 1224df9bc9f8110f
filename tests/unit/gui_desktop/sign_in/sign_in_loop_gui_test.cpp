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

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::page_finished;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

    std::size_t launches() const {
        if (!fs::exists(record)) return 0;
        const auto text = ks::test::read_file(record);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The app with the cell saved as its organization and the browser that notes its launches.
    void start_on_cell(DesktopProcess& run) const {
        run.save_organization(cell.origin());
        run.start({{"BROWSER", browser.string()}});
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
    const std::string sign_in_page = page_finished(cell.origin() + "sign-in");
    const auto click_sign_in = [&] {
        const auto shown = run.log_count(sign_in_page);
        ks::test::raise(main);
        ks::test::keys(main, "Tab Return");
        ASSERT_TRUE(eventually([&] { return run.log_count(sign_in_page) > shown; }, 15s)) << run.log();
        std::this_thread::sleep_for(500ms);
        ks::test::raise(main);
        ks::test::click(main, 300, 300);
    };
    const auto click_opens_the_browser_once = [&](int failed_attempt) {
        const auto before = launches();
        ASSERT_NO_FATAL_FAILURE(click_sign_in());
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

// A cell with one provider, whose sign-in page forwards to /auth/login by itself: once paced, each
// press of the failed view's "Back to sign-in" is the person's asking, and opens the browser
// exactly once before the broken cell brings the failed view back.
TEST_F(GuiSignInLoop, EachPressOfBackToSignInOpensTheBrowserOnceWhenTheSignInPageForwards) {
    cell.sign_in_forwards(true);
    DesktopProcess run(KS_BINARY);
    start_on_cell(run);
    ASSERT_TRUE(run.wait_for_log(failed_view(4), 30s)) << "browser launches: " << launches() << "\n" << run.log();
    ASSERT_EQ(launches(), 3u);

    const auto windows = run.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << run.log();
    const auto& main = windows.front();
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

} // namespace
