#pragma once
// The kestrune binary as a child process under the test's display: a throwaway home, its
// standard error in a file, and the X tools a person's hands stand in for.
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace gui_connect {

// Runs a command line through /bin/sh; its standard output without the final line feed.
std::string sh(const std::string& command);

// The folder for screenshots: KS_ARTEFACTS, else <build>/artefacts.
std::filesystem::path artefacts();

// Keeps a picture of the whole screen under this name.
void screenshot(const std::string& name);

// Waits up to `timeout` for the condition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

class DesktopRun {
public:
    DesktopRun();
    ~DesktopRun(); // ends the process if it runs and removes the home

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / "data" / "app.kestrune.desktop"; }

    // Starts the binary with a debug log of ks_desktop, no colours, plus `env`.
    void start(const std::map<std::string, std::string>& env = {});
    std::string log() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // How often the text occurs in the log so far.
    std::size_t log_count(const std::string& text) const;

    // The X id of the visible main window ("Kestrune"), empty when none.
    std::string main_window() const;

private:
    std::filesystem::path home_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
};

} // namespace gui_connect
