// Opening links outside the app: BROWSER parsing, the order of tries, and the real spawner.
#include "poll.hpp"

#include <ks/base/async.hpp>
#include <ks/desktop/browser.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ks::desktop::browser::browser_commands;
using ks::desktop::browser::Command;
using ks::desktop::browser::open_url;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The '&' and the escaped space show that the URL reaches argv unchanged; no case expects it to be
// split or re-encoded.
constexpr std::string_view link_url = "https://cell.example/a?b=1&c=%20";

// One BROWSER value and the commands it should yield, in the order they would be tried, each
// command being the argv to spawn.
struct ParseCase {
    std::string value;
    std::vector<Command> expected;
};

// The cases trace the rules: entries split on ':', words split on any whitespace including Unicode
// spaces, and each '%s' inside an argument is replaced ("--x=%s,%s" gives two copies). If no
// argument held '%s', the URL is appended ("firefox" gives {"firefox", u}). In "%s %s" the first
// word is the program and stays as it is, the second is replaced, so nothing is appended. The
// drive letter shows that ':' splits even inside a path.
TEST(BrowserCommands, SplitsEntriesAndSubstitutesTheUrl) {
    const std::string u(link_url);
    const std::vector<ParseCase> cases = {
        {"", {}},
        {"   \t ", {}},
        {"\xC2\xA0", {}},  // a no-break space alone is blank
        {"::  : \t:", {}}, // entries without a word are skipped
        {"firefox", {{"firefox", u}}},
        {"firefox --new-window %s", {{"firefox", "--new-window", u}}},
        {"prog --x=%s,%s", {{"prog", "--x=" + u + "," + u}}},
        {"%s", {{"%s", u}}}, // the program word is never substituted
        {"%s %s", {{"%s", u}}},
        {"nothere:firefox", {{"nothere", u}, {"firefox", u}}},
        {"  a  b\tc \n", {{"a", "b", "c", u}}},
        {"a\xE2\x80\x83"
         "b",
         {{"a", "b", u}}}, // an em space separates words too
        {"C:\\Program Files\\x.exe %s", {{"C", u}, {"\\Program", "Files\\x.exe", u}}},
        {"a -o x%sy -p %s", {{"a", "-o", "x" + u + "y", "-p", u}}},
        {"bad\xFF", {}}, // not UTF-8: ignored like an unset value
    };
    // The BROWSER value is added to the failure message so a failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(browser_commands(c.value, link_url), c.expected) << "BROWSER=" << c.value;
    }
}

// A fake spawner and system opener that record every call. A spawn fails only for programs named
// in failing and succeeds with a fixed pid otherwise.
struct Recorder {
    std::vector<Command> spawned;
    std::vector<std::string> failing; // programs whose start fails
    std::vector<std::string> opened;  // URLs handed to the system handler
    bool system_ok = true;

    ks::desktop::browser::Spawner spawner() {
        // The lambda captures this, so the Recorder must outlive every use of the returned
        // function.
        return [this](const Command& argv) -> ks::Result<pid_t, std::string> {
            spawned.push_back(argv);
            // Failure is decided by argv[0] alone; the text matches what spawn_detached gives for
            // a missing program.
            for (const auto& f : failing)
                if (argv[0] == f) return std::string("No such file or directory (os error 2)");
            // An arbitrary pid; these tests only look at success or failure.
            return pid_t{4242};
        };
    }
    ks::desktop::browser::SystemOpener system() {
        return [this](std::string_view url) -> ks::Result<void, std::string> {
            opened.emplace_back(url);
            if (system_ok) return {};
            return std::string("no handler");
        };
    }
};

TEST(OpenUrl, UsesTheSystemHandlerWithoutUsableBrowser) {
    // An unset value, an empty value, blanks only, and entries with no words all give no commands,
    // so nothing is spawned and the URL goes straight to the system handler.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                             std::optional<std::string>{"  "}, std::optional<std::string>{": :"}}) {
        Recorder r;
        EXPECT_TRUE(open_url(link_url, value, r.spawner(), r.system()).has_value());
        EXPECT_TRUE(r.spawned.empty());
        EXPECT_EQ(r.opened, std::vector<std::string>{std::string(link_url)});
    }
}

TEST(OpenUrl, TriesEntriesInOrderAndStopsAtTheFirstThatStarts) {
    Recorder r;
    r.failing = {"nothere"};
    // "nothere" fails and "second" starts, so "third" is never tried: two spawns, and no system
    // handler.
    auto result = open_url(link_url, std::string("nothere:second %s:third"), r.spawner(), r.system());
    EXPECT_TRUE(result.has_value());
    ASSERT_EQ(r.spawned.size(), 2u);
    EXPECT_EQ(r.spawned[1], (Command{"second", std::string(link_url)}));
    EXPECT_TRUE(r.opened.empty());
}

TEST(OpenUrl, FallsBackToTheSystemAndReturnsOnlyItsError) {
    Recorder r;
    r.failing = {"a", "b"};
    r.system_ok = false;
    // Both entries fail, so the system handler is tried once, and only its "no handler" error
    // comes back, not the spawn errors.
    auto result = open_url(link_url, std::string("a:b"), r.spawner(), r.system());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error(), "no handler");
    EXPECT_EQ(r.spawned.size(), 2u);
    EXPECT_EQ(r.opened.size(), 1u);
}

// The real spawner, with a recording script: the URL reaches the program as one argv element,
// unchanged, even when it holds characters a shell would act on.
class RealSpawn : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime is started first because spawn_detached reaps children on its executor.
        runtime.start();
        dir = fs::temp_directory_path() / ("ks-links-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        script = dir / "record";
        // The script writes each argument on its own line into "<script>.args"; quoting "$a" keeps
        // its own word splitting away, so the lines mirror argv exactly.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
        // The script needs the execute bit, or every spawn of it would fail.
        fs::permissions(script, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string wait_for_args() {
        fs::path out = script.string() + ".args";
        // Waits up to 200 × 20 ms = 4 s for the file. The extra 50 ms is needed because the
        // redirect creates the file before the loop has written into it. If the file never
        // appears, an empty string is returned.
        for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The real spawner, reaping on this test's runtime.
    ks::desktop::browser::Spawner spawner() {
        return [this](const Command& argv) { return ks::desktop::browser::spawn_detached(runtime.executor(), argv); };
    }

    ks::async::Runtime runtime{1};
    fs::path dir;
    fs::path script;
};

TEST_F(RealSpawn, PassesTheUrlAsOneArgumentNeverThroughAShell) {
    // A shell would run the $( ), the backticks and the | and & parts; the check that "pwned" is
    // absent and that the recorded argument is exact shows none was interpreted.
    const std::string url = "https://x.example/$(touch " + (dir / "pwned").string() + ");`id` 'a' \"b\"|c&d";
    Recorder r;
    auto result = open_url(url, script.string() + " --new-window %s", spawner(), r.system());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(wait_for_args(), "--new-window\n" + url + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_TRUE(r.opened.empty());
}

TEST_F(RealSpawn, AMissingProgramFailsToStartAndTheNextEntryRuns) {
    Recorder r;
    // The first entry names no program, so its start fails; the script entry has no %s, so the URL
    // is appended as its only argument.
    auto result = open_url(link_url, "ks-no-such-program-here:" + script.string(), spawner(), r.system());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(wait_for_args(), std::string(link_url) + "\n");
    EXPECT_TRUE(r.opened.empty());
}

bool is_zombie_or_running(pid_t pid) {
    // /proc/<pid>/stat exists while the process runs or is a zombie, and goes away only once it is
    // reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return static_cast<bool>(stat);
}

// The pids of this process's children that ended and were not reaped.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // A 'Z' state whose parent is this process is a child that ended and was not waited for.
        if (state == 'Z' && parent == ::getpid()) zombies.push_back(std::stoi(entry.path().filename().string()));
    }
    return zombies;
}

std::size_t thread_count() {
    std::size_t n = 0;
    // /proc/self/task holds one entry per thread of this process.
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(RealSpawn, ABrowserThatEndsIsReapedWithoutAThreadOfItsOwn) {
    // A stand-in browser that runs until the test lets it end.
    const fs::path stop = dir / "stop";
    // The script marks that it started by creating the .args file, then loops until the stop file
    // exists.
    std::ofstream(script) << "#!/bin/sh\n: > \"$0.args\"\nwhile [ ! -e '" << stop.string()
                          << "' ]; do sleep 0.01; done\n";
    // The baseline is taken before spawning, so an equal count later shows the spawn added no
    // thread.
    const std::size_t threads = thread_count();
    pid_t started = -1;
    // Wraps the real spawner only to catch the pid of the started browser.
    auto spawn = [&, real = spawner()](const Command& argv) {
        auto pid = real(argv);
        if (pid) started = *pid;
        return pid;
    };
    Recorder r;
    ASSERT_TRUE(open_url(link_url, script.string(), spawn, r.system()).has_value());
    ASSERT_GT(started, 0);
    // The test waits until the script runs, so the thread count is taken while the browser is
    // alive.
    ASSERT_TRUE(ks::test::poll_until([&] { return fs::exists(script.string() + ".args"); }, 5s, 10ms));
    EXPECT_EQ(thread_count(), threads) << "a thread waits for the running browser";

    // Creating the empty stop file lets the script's loop end.
    std::ofstream(stop).flush();
    const fs::path entry = "/proc/" + std::to_string(started);
    EXPECT_TRUE(ks::test::poll_until([&] { return !fs::exists(entry); }, 5s, 10ms))
        << "the browser that ended was not reaped";
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

class SpawnDetached : public ::testing::Test {
protected:
    void SetUp() override { runtime.start(); }
    ks::async::Runtime runtime{1};
};

TEST_F(SpawnDetached, ReapsTheChild) {
    auto pid = ks::desktop::browser::spawn_detached(runtime.executor(), {"true"});
    ASSERT_TRUE(pid.has_value());
    bool gone = false;
    // "true" exits at once; the loop allows 250 × 20 ms = 5 s for it to be reaped.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = !is_zombie_or_running(*pid);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the child stayed as a zombie";
}

// The texts that the WARN line of a failed start carries.
TEST_F(SpawnDetached, AStartThatFailsGivesTheSystemsText) {
    auto missing = ks::desktop::browser::spawn_detached(runtime.executor(), {"ks-no-such-program-here", "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Empty argv is refused with "no program" instead of a system error.
    auto empty = ks::desktop::browser::spawn_detached(runtime.executor(), {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "no program");
}

TEST_F(SpawnDetached, GivesTheChildNoStandardInput) {
    auto dir = fs::temp_directory_path() / ("ks-stdin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto out = dir / "stdin";
    auto pid = ks::desktop::browser::spawn_detached(runtime.executor(),
                                                    {"sh", "-c", "readlink /proc/self/fd/0 > " + out.string()});
    ASSERT_TRUE(pid.has_value());
    std::error_code ec;
    // Waits until the output file is non-empty; an error from file_size, such as while the file is
    // still missing, also counts as not ready.
    for (int i = 0; i < 200 && (fs::file_size(out, ec) == 0 || ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "/dev/null");
    fs::remove_all(dir);
}

} // namespace
