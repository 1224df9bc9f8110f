// The process entry without a display: the shell cannot be built, so the app stops with 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>

namespace {

struct Outcome {
    int code = -1;
    std::string err;
};

// Runs the binary with no display and the given log filter; standard error is captured.
Outcome run_without_display(const std::string& filter) {
    const auto home = std::filesystem::temp_directory_path() / "ks-frame-entry";
    std::filesystem::create_directories(home);
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home.string() +
                                " XDG_DATA_HOME=" + home.string() + " NO_COLOR=1 KESTRUNE_LOG='" + filter + "' " +
                                KS_BINARY + " 2>&1 >/dev/null </dev/null";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.err.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove_all(home);
    return outcome;
}

} // namespace

TEST(Entry, NoDisplayStopsTheAppWithExitCode1) {
    auto shown = run_without_display("error");
    EXPECT_EQ(shown.code, 1);
    EXPECT_NE(shown.err.find("ERROR ks_desktop: the app stopped err="), std::string::npos) << shown.err;

    // The exit follows also when the filter drops the line.
    auto dropped = run_without_display("ks_local=info");
    EXPECT_EQ(dropped.code, 1);
    EXPECT_EQ(dropped.err.find("the app stopped"), std::string::npos) << dropped.err;
}
