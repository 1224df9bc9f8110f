#pragma once
// The real kestrune binary as a child process under the test's display: a throwaway home,
// its standard error in a file, and the X tools a person's hands stand in for.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ks::test {

// Runs a command line through /bin/sh and returns its standard output (trailing line feeds
// removed); the exit status in *status when given.
std::string shell_output(const std::string& command, int* status = nullptr);

// Waits up to `timeout` for the condition, checking it every 50 ms.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The desktop's DEBUG line for a main-window page that finished loading.
inline std::string page_finished(const std::string& url) {
    return "page load url=" + url + " event=finished";
}

class DesktopProcess {
public:
    // A fresh home under the temporary folder for `binary`; nothing started yet.
    explicit DesktopProcess(std::filesystem::path binary);
    ~DesktopProcess(); // ends the process if it runs and removes the home
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // The application data folder the binary uses under this home.
    std::filesystem::path data_dir() const { return home_ / "data" / "app.kestrune.desktop"; }
    // Saves `origin` as the organization, as an earlier connect would: the app opens it at start.
    void save_organization(const std::string& origin) const;

    // Starts the binary with KESTRUNE_LOG=ks_desktop=debug and NO_COLOR=1 plus `env`.
    void start(const std::map<std::string, std::string>& env = {});

    // Everything the process wrote to standard error so far.
    std::string log() const;
    // Waits until standard error holds the text; false on timeout or when the process ended.
    [[nodiscard]] bool wait_for_log(const std::string& text,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // How often the text occurs in the log so far.
    std::size_t log_count(const std::string& text) const;

    // Waits for the process to end: its exit code (128+signal for a signal), none on timeout.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

    // The visible X windows of this process with exactly this title.
    std::vector<std::string> windows(const std::string& title) const;

    pid_t pid() const { return pid_; }

private:
    std::filesystem::path binary_;
    std::filesystem::path home_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

} // namespace ks::test
