// End to end: the real executable, built with a feed on this machine and a test key, finds the
// newer version on the feed, downloads and verifies it, and quitting installs its .run installer
// into the user's folders under a throwaway home.
#include "desktop_process.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#ifdef KS_UPDATE_E2E_BINARY

namespace {

namespace fs = std::filesystem;
using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::read_file;
using ks::test::shell_output;

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// A static feed served by a small HTTP server on the port the test build was given.
class StaticFeed {
public:
    explicit StaticFeed(const fs::path& dir) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("python3", "python3", "-m", "http.server", std::to_string(KS_UPDATE_E2E_PORT).c_str(), "--bind",
                     "127.0.0.1", "--directory", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~StaticFeed() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool serving() const {
        int status = 0;
        shell_output("curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(KS_UPDATE_E2E_PORT) + "/latest.json",
                     &status);
        return status == 0;
    }

private:
    pid_t pid_ = -1;
};

TEST(UpdateEndToEnd, QuittingInstallsTheVerifiedNewerVersion) {
    char pattern[] = "/tmp/ks-update-e2e-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    const fs::path feed = work / "feed";
    const fs::path payload = work / "payload";
    fs::create_directories(feed);
    fs::create_directories(payload / "bin");
    {
        std::ofstream program(payload / "bin" / "kestrune");
        program << "#!/bin/sh\necho 'Kestrune 0.2.0'\n";
    }
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "scripts" / "package-install.sh", payload / "install.sh");
    fs::create_directories(payload / "share" / "applications");
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "ks-desktop" / "packaging" / "app.kestrune.desktop.desktop",
                  payload / "share" / "applications" / "app.kestrune.desktop.desktop");
    const fs::path run_file = feed / "kestrune-0.2.0.run";
    int status = 0;
    shell_output("makeself --nox11 --quiet " + quote(payload.string()) + " " + quote(run_file.string()) +
                     " Kestrune ./install.sh >/dev/null 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    shell_output("minisign -S -s " + quote(KS_UPDATE_E2E_SECKEY) + " -m " + quote(run_file.string()) + " -x " +
                     quote((work / "sig").string()) + " -t 'timestamp:1\tversion:0.2.0' >/dev/null 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    const std::string signature = shell_output("base64 -w0 " + quote((work / "sig").string()));
    const std::string base = "http://127.0.0.1:" + std::to_string(KS_UPDATE_E2E_PORT);
    {
        std::ofstream latest(feed / "latest.json");
        latest << R"({"version":"0.2.0","pub_date":"2026-12-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" << base
               << "/kestrune-0.2.0.run\",\"signature\":\"" << signature << "\"}}}";
    }
    StaticFeed server(feed);
    ASSERT_TRUE(eventually([&] { return server.serving(); }));

    DesktopProcess app(KS_UPDATE_E2E_BINARY);
    app.start();
    // The first check comes 10 s after the start.
    ASSERT_TRUE(app.wait_for_log("update downloaded and verified: it installs when the app quits version=0.2.0",
                                 std::chrono::seconds(60)))
        << app.log();
    const auto windows = app.windows("Kestrune");
    ASSERT_FALSE(windows.empty()) << app.log();
    // Quit from the app menu (its last item).
    ks::test::keys(windows[0], "F10 Up Return");
    const auto code = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(code) << app.log();
    EXPECT_EQ(*code, 0);
    EXPECT_NE(app.log().find("installing the update version=0.2.0"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("update installed"), std::string::npos) << app.log();

    // The installer runs on after the app ended; it installs into the user's folders.
    const fs::path installed = app.home() / ".local" / "bin" / "kestrune";
    const fs::path entry = app.home() / ".local" / "share" / "applications" / "app.kestrune.desktop.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, std::chrono::seconds(20)));
    EXPECT_EQ(read_file(installed), "#!/bin/sh\necho 'Kestrune 0.2.0'\n");
    fs::remove_all(work);
}

} // namespace

#endif
