/*
 * Runs the desktop binary as a child with a throwaway home and reads back what it wrote to
 * standard error. A DesktopProcess is made first, may be given an organization with
 * save_organization, and is then started. Its log file is read again on each query, so tests poll
 * it with wait_for_log, log_count or eventually. wait_exit reaps the child and keeps its code, and
 * running and the destructor both go through it. shell_output and windows ask the system through a
 * shell.
 */
#include "desktop_process.hpp"
#include "poll.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ks::test {

namespace fs = std::filesystem;

std::string shell_output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    // A shell ended by a signal gives -1 instead of an exit code.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return poll_until(condition, timeout, std::chrono::milliseconds(50));
}

DesktopProcess::DesktopProcess(fs::path binary) : binary_(std::move(binary)) {
    home_ = fs::temp_directory_path() / ("ks-desktop-process-" + std::to_string(std::random_device{}()));
    fs::create_directories(home_ / "data");
    fs::create_directories(home_ / "Downloads");
    log_path_ = home_ / "stderr.log";
}

DesktopProcess::~DesktopProcess() {
    // Only a process that was started and not yet reaped is signalled: SIGTERM first with five
    // seconds to end, then SIGKILL.
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(5)); // only reaps: after SIGKILL nothing further can be tried
        }
    }
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(home_, ignored);
}

void DesktopProcess::save_organization(const std::string& origin) const {
    // data_dir may not exist yet, since the binary has not run.
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "settings.json") << "{\n  \"origin\": \"" << origin << "\"\n}";
}

void DesktopProcess::start(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    // The test's own environment goes to the child, so settings such as the display reach it. The
    // map keeps one value per name.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    all["HOME"] = home_.string();
    all["XDG_DATA_HOME"] = (home_ / "data").string();
    all["XDG_CONFIG_HOME"] = (home_ / "config").string();
    all["XDG_CACHE_HOME"] = (home_ / "cache").string();
    all["XDG_DOWNLOAD_DIR"] = (home_ / "Downloads").string();
    all["KESTRUNE_LOG"] = "ks_desktop=debug";
    all["NO_COLOR"] = "1";
    // A browser from the person's own session must not open; tests name their own.
    all.erase("BROWSER");
    // The caller's values go in last, so they override even HOME and the XDG folders, and can set
    // BROWSER again.
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into strings, which must outlive the posix_spawn call below.
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, and standard error truncates the log so it holds only
    // this run. Standard output is inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string binary = binary_.string();
    char* argv[] = {binary.data(), nullptr};
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With -1, running, wait_exit and the destructor all treat the process as never started.
    if (rc != 0) pid_ = -1;
}

std::string DesktopProcess::log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool DesktopProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        // Signal 0 only tests that the pid still exists. When that fails, the wait ends early
        // instead of running to the deadline.
        if (pid_ > 0 && ::kill(pid_, 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last read after the loop finds text written just before the deadline or the exit.
    return log().find(text) != std::string::npos;
}

std::size_t DesktopProcess::log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // The search resumes after each match, so overlaps count once: "aa" in "aaa" counts 1.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds timeout) {
    // The cached code answers later calls, since a reaped pid cannot be waited on again.
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A signal is reported as 128 plus its number: SIGTERM (15) gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // A zero timeout makes one non-blocking check, which is how running() uses it.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool DesktopProcess::running() {
    // Whichever call first sees the exit also reaps the child.
    return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0));
}

std::vector<std::string> DesktopProcess::windows(const std::string& title) const {
    // The title sits between ^ and $ inside single quotes as a pattern. xdotool prints one id per
    // line, and its errors are discarded, so a failure gives an empty list.
    const auto out = shell_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name '^" +
                                  title + "$' 2>/dev/null");
    std::vector<std::string> ids;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

} // namespace ks::test
