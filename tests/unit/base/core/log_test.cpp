// The log filter and line format, seen on the real standard error of a child process: the test
// program runs itself again with KS_LOG_TEST_CHILD set, and that child installs logging, emits
// a fixed set of events (its own and GLib's) and exits.
#include <ks/base/log.hpp>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

[[maybe_unused]] const bool child_mode = [] {
    if (std::getenv("KS_LOG_TEST_CHILD") == nullptr) return false;
    ks::log::install();
    KS_INFO("ks_desktop", "starting", {"origin", "https://cell.example/"}, {"loopback", 41234});
    KS_DEBUG("ks_desktop", "debug of the desktop");
    KS_TRACE("ks_desktop", "trace of the desktop");
    KS_ERROR("ks_local::api", "error of the local api", {"err", "boom"});
    KS_INFO("ks_desktop::update", "checked", {"version", "1.2.3"});
    KS_WARN("ks_desktop::sign_in", "warned");
    // C0 and C1 controls, bidirectional overrides and isolates; other text, and bytes that are
    // not UTF-8, as they are.
    KS_INFO("ks_desktop::agent", "line\nfrom outside",
            {"line", "a\x1b[31mred\r\tx\u009b2J\u202eevil\u202c\u2066i\u2069 \u00e9\u00a0\u200f\xff"});
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning %d", 7);
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "an engine detail\nover two lines");
    std::_Exit(0);
}();

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with argv and an environment of the current one without the logging variables,
// plus the given ones (nullopt: the variable stays unset).
Output run(const std::string& program, std::vector<std::string> args,
           const std::map<std::string, std::optional<std::string>>& vars) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (name == "KESTRUNE_LOG" || name == "NO_COLOR" || vars.contains(name)) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : vars)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Output result;
    if (rc == 0) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0 && ::poll(fds, 2, 20000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = status;
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

Output run_child(std::optional<std::string> filter, std::optional<std::string> no_color = "1") {
    return run("/proc/self/exe", {}, {{"KS_LOG_TEST_CHILD", "1"}, {"KESTRUNE_LOG", filter}, {"NO_COLOR", no_color}});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The lines without their time stamps, checked for the exact time format on the way.
std::vector<std::string> events_of(const Output& output) {
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.out, "") << "nothing goes to standard output";
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::vector<std::string> events;
    for (const auto& line : lines_of(output.err)) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        events.push_back(line.size() > 28 ? line.substr(28) : line);
    }
    return events;
}

using Events = std::vector<std::string>;

const std::string agent_event = " INFO ks_desktop::agent: line\\nfrom outside "
                                "line=a\\x1b[31mred\\r\tx\\u{9b}2J\\u{202e}evil\\u{202c}\\u{2066}i\\u{2069} "
                                "\u00e9\u00a0\u200f\xff";

const Events default_events{
    " INFO ks_desktop: starting origin=https://cell.example/ loopback=41234",
    " INFO ks_desktop::update: checked version=1.2.3",
    " WARN ks_desktop::sign_in: warned",
    agent_event,
};

} // namespace

TEST(Log, DefaultFilterWhenUnsetOrUnreadable) {
    EXPECT_EQ(events_of(run_child(std::nullopt)), default_events);
    EXPECT_EQ(events_of(run_child("ks_desktop=loud")), default_events);
    EXPECT_EQ(events_of(run_child("debug,ks_desktop")), default_events);
    EXPECT_EQ(events_of(run_child("=debug")), default_events);
    EXPECT_EQ(events_of(run_child("debug\xFF")), default_events); // not text
}

TEST(Log, EmptyFilterLetsNothingThrough) {
    const auto output = run_child("");
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "");
}

TEST(Log, LevelForEveryTargetIncludesOtherComponents) {
    EXPECT_EQ(events_of(run_child("debug")),
              (Events{
                  " INFO ks_desktop: starting origin=https://cell.example/ loopback=41234",
                  "DEBUG ks_desktop: debug of the desktop",
                  "ERROR ks_local::api: error of the local api err=boom",
                  " INFO ks_desktop::update: checked version=1.2.3",
                  " WARN ks_desktop::sign_in: warned",
                  agent_event,
                  " WARN Gtk: a toolkit warning 7",
                  "DEBUG WebKit: an engine detail\\nover two lines",
              }));
    EXPECT_EQ(events_of(run_child("TRACE")).size(), 9u);
    EXPECT_EQ(events_of(run_child("error")), (Events{"ERROR ks_local::api: error of the local api err=boom"}));
}

TEST(Log, LongestTargetDecides) {
    EXPECT_EQ(events_of(run_child(" ks_desktop=error , ks_desktop::update=debug,ks_local=warn,Gtk=error ")),
              (Events{
                  "ERROR ks_local::api: error of the local api err=boom",
                  " INFO ks_desktop::update: checked version=1.2.3",
              }));
    EXPECT_EQ(events_of(run_child("warn,ks_desktop=trace,WebKit=debug")),
              (Events{
                  " INFO ks_desktop: starting origin=https://cell.example/ loopback=41234",
                  "DEBUG ks_desktop: debug of the desktop",
                  "TRACE ks_desktop: trace of the desktop",
                  "ERROR ks_local::api: error of the local api err=boom",
                  " INFO ks_desktop::update: checked version=1.2.3",
                  " WARN ks_desktop::sign_in: warned",
                  agent_event,
                  " WARN Gtk: a toolkit warning 7",
                  "DEBUG WebKit: an engine detail\\nover two lines",
              }));
}

TEST(Log, ColoursUnlessNoColorHoldsText) {
    const auto has_escape = [](const Output& o) { return o.err.find('\x1b') != std::string::npos; };
    EXPECT_FALSE(has_escape(run_child(std::nullopt, "1")));
    EXPECT_TRUE(has_escape(run_child(std::nullopt, "")));
    EXPECT_TRUE(has_escape(run_child(std::nullopt, std::nullopt)));
    const auto coloured = run_child(std::nullopt, std::nullopt);
    EXPECT_EQ(lines_of(coloured.err).size(), 4u);
    EXPECT_NE(coloured.err.find("starting"), std::string::npos);
}

TEST(Log, HostModeWritesNothing) {
    const auto output = run(KS_BINARY, {"chrome-extension://x"}, {{"KESTRUNE_LOG", "trace"}});
    ASSERT_TRUE(WIFEXITED(output.status));
    EXPECT_EQ(WEXITSTATUS(output.status), 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}
