#pragma once
// The real kestrune binary as a child process under the test's display, with a throwaway
// home, its standard error in a file, and the X tools to look at its windows.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace gui_test {

// Runs a command line through /bin/sh and returns its standard output (trailing newline
// removed); the exit status in *status when given.
std::string shell_output(const std::string& command, int* status = nullptr);

// The folder for screenshots: KS_ARTEFACTS, else <build>/artefacts.
std::filesystem::path artefacts_dir();

class AppProcess {
public:
    // A fresh home under the temporary folder; nothing started yet.
    AppProcess();
    ~AppProcess(); // kills the process if it runs and removes the home

    const std::filesystem::path& home() const { return home_; }
    // The application data folder the binary uses under this home.
    std::filesystem::path data_dir() const { return home_ / "data" / "app.kestrune.desktop"; }

    // Starts the binary with KESTRUNE_LOG=ks_desktop=debug and NO_COLOR=1 plus `env`.
    void start(const std::map<std::string, std::string>& env = {});

    // Everything the process wrote to standard error so far.
    std::string log() const;
    // Waits until standard error holds the text; false on timeout or when the process ended.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Waits for the process to end: its exit code (128+signal for a signal), none on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

    // The visible X windows of this process with exactly this title.
    std::vector<std::string> windows(const std::string& title) const;

    pid_t pid() const { return pid_; }

private:
    std::filesystem::path home_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

} // namespace gui_test
