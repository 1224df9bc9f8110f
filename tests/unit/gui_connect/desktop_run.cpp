/*
 * Runs the kestrune binary as a child process for GUI tests. The constructor makes a throwaway
 * home with data and Downloads folders. start spawns the binary with that home in its environment
 * and its standard error sent to a log file, and log, wait_for_log and log_count read that file
 * afresh on each call. The destructor ends the process, with SIGTERM and then SIGKILL, and removes
 * the home. Free helpers run shell commands, find the screenshot folder and poll a condition until
 * a deadline.
 */
#include "desktop_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace gui_connect {

namespace fs = std::filesystem;

std::string sh(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

fs::path artefacts() {
    const char* dir = std::getenv("KS_ARTEFACTS");
    // An unset or empty KS_ARTEFACTS falls back to the build folder; create_directories leaves an
    // existing folder as it is.
    fs::path path = dir && *dir ? fs::path(dir) : fs::path(KS_BUILD_DIR) / "artefacts";
    fs::create_directories(path);
    return path;
}

void screenshot(const std::string& name) { sh("import -window root " + (artefacts() / name).string()); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts.
    return condition();
}

DesktopRun::DesktopRun() {
    home_ = fs::temp_directory_path() / ("ks-gui-connect-" + std::to_string(std::random_device{}()));
    fs::create_directories(home_ / "data");
    fs::create_directories(home_ / "Downloads");
    log_path_ = home_ / "stderr.log";
}

DesktopRun::~DesktopRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Up to 100 polls of 50 ms give the process about five seconds to exit after SIGTERM
        // before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
}

void DesktopRun::start(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    all["HOME"] = home_.string();
    all["XDG_DATA_HOME"] = (home_ / "data").string();
    all["XDG_CONFIG_HOME"] = (home_ / "config").string();
    all["XDG_CACHE_HOME"] = (home_ / "cache").string();
    all["KESTRUNE_LOG"] = "ks_desktop=debug";
    all["NO_COLOR"] = "1";
    // A BROWSER in the test's own environment is dropped, so only a value passed in env reaches
    // the child; env entries override everything set above.
    all.erase("BROWSER");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The log is truncated at each start, so log() sees only this run's output.
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string binary = KS_BINARY;
    char* argv[] = {binary.data(), nullptr};
    // A failed spawn sets pid_ to -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

std::string DesktopRun::log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool DesktopRun::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::size_t DesktopRun::log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // The search resumes after each match, so overlapping occurrences count once: "aaa" holds "aa"
    // once.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

std::string DesktopRun::main_window() const {
    // head -1 keeps the first id; an empty result means no such window.
    return sh("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name '^Kestrune$' 2>/dev/null | head -1");
}

} // namespace gui_connect
