/*
 * Tests ks::process against real children run through /bin/sh, cat or sleep: pipes to standard
 * input and output, an exact environment and working folder, descriptor isolation, killing and
 * reaping, and start failures. Before each test the ProcessTest fixture starts a ks::async
 * runtime. Each test then builds one coroutine and runs it to completion through run. A spawned
 * handle exposes in for writing, out as a LineReader, and child for wait, kill and pid. Several
 * tests confirm the end state by checking /proc for the child's pid once the handle or detached
 * program is gone.
 */
#include "block_on.hpp"
#include "ks/base/async.hpp"
#include "ks/base/process.hpp"
#include "poll.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ks::process::Options;

namespace {

struct ProcessTest : ::testing::Test {
    ks::async::Runtime rt{2};
    void SetUp() override { rt.start(); }

    template <class F>
    auto run(F f) {
        // f is called here, so the coroutine only exists once it is handed to block_on on the
        // runtime's executor, and run returns the coroutine's result.
        return ks::test::block_on(rt.executor(), f());
    }

    // Defaults to an environment holding only PATH, so the shell finds echo, grep and sleep
    // without seeing the test's own variables; passing {} gives the child no variables at all.
    static Options shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
        Options o;
        o.program = "/bin/sh";
        o.args = {"-c", std::move(script)};
        o.environment = std::move(env);
        return o;
    }

    // Reads every line until the end of output.
    static asio::awaitable<std::vector<std::string>> all_lines(ks::process::LineReader& out) {
        std::vector<std::string> lines;
        for (;;) {
            auto line = co_await out.read_line();
            EXPECT_TRUE(line.has_value());
            // The outer value missing means a read error and the inner value missing means end of
            // output; either ends the loop, and the lines read so far are returned.
            if (!line || !*line) co_return lines;
            lines.push_back(**line);
        }
    }

    // A pid whose /proc entry has vanished was both ended and reaped, since a zombie keeps its
    // entry until waited for.
    static bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }
};

} // namespace

TEST_F(ProcessTest, EchoesThroughStdinAndStdout) {
    Options o;
    o.program = "cat"; // found through PATH
    o.environment = {"PATH=/usr/bin:/bin"};
    auto lines = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        EXPECT_TRUE(p.has_value());
        // The second line ends in \r\n, and the later expectation of "with cr" shows that
        // read_line drops the carriage return along with the line feed.
        std::string input = "token-123\nwith cr\r\n";
        EXPECT_FALSE(co_await p->in.write_all(input));
        auto first = co_await p->out.read_line(); // answered before input ends
        EXPECT_EQ(first.value(), "token-123");
        // Text without a final line feed still comes back as a last line once input is closed and
        // cat ends its output.
        input = "no line feed";
        EXPECT_FALSE(co_await p->in.write_all(input));
        // Closing in gives cat end of input so it exits; without this, all_lines would wait
        // forever for more output.
        p->in.close();
        auto rest = co_await all_lines(p->out);
        auto status = co_await p->child.wait();
        EXPECT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0);
        co_return rest;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"with cr", "no line feed"}));
}

TEST_F(ProcessTest, GetsExactlyTheGivenEnvironmentAndFolder) {
    auto dir = fs::temp_directory_path() / ("ks-process-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto env = ks::process::current_environment();
    ks::process::set_variable(env, "KS_TEST_VALUE", "first");
    ks::process::set_variable(env, "KS_TEST_VALUE", "second"); // replaced, not doubled
    ks::process::set_variable(env, "HOME", "/nonexistent-home");
    // One run checks four things and the exit code: the replaced variable, the overridden HOME,
    // working_dir, and a grep count of 1 that shows KS_TEST_VALUE appears once.
    auto o = shell("echo \"$KS_TEST_VALUE\"; echo \"$HOME\"; pwd; env | grep -c '^KS_TEST_VALUE='; exit 3", env);
    o.working_dir = dir;
    auto [lines, code] = run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, int>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        auto lines = co_await all_lines(p->out);
        auto status = co_await p->child.wait();
        co_return std::pair{lines, status->code};
    });
    // The expected folder is canonicalised because pwd prints the folder with symbolic links
    // resolved.
    EXPECT_EQ(lines, (std::vector<std::string>{"second", "/nonexistent-home", fs::canonical(dir).string(), "1"}));
    EXPECT_EQ(code, 3);

    // Nothing of ours is inherited when the environment does not list it.
    auto bare_options = shell("echo \"${HOME-unset}\"", {});
    // ${HOME-unset} prints unset only when HOME is absent, so an empty environment must reach the
    // child empty rather than be filled in from ours.
    auto bare = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, bare_options);
        co_return co_await all_lines(p->out);
    });
    EXPECT_EQ(bare, (std::vector<std::string>{"unset"}));
    fs::remove_all(dir);
}

// Only standard input, output and error reach the child, even descriptors opened without
// close-on-exec.
TEST_F(ProcessTest, LeaksNoDescriptors) {
    int leaky = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(leaky, 0);
    // $$ expands to the shell's pid, so ls lists the descriptors the shell was given rather than
    // its own.
    auto o = shell("ls /proc/$$/fd");
    auto fds = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        co_return co_await all_lines(p->out);
    });
    ::close(leaky);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessTest, DroppingTheHandleKillsAndReaps) {
    // exec makes sleep replace the shell, so the returned pid is the very process that must be
    // killed and reaped.
    auto o = shell("exec sleep 30");
    pid_t pid = run([&]() -> asio::awaitable<pid_t> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        EXPECT_TRUE(p.has_value());
        co_return p->child.pid();
    });                     // Spawned dropped here
    EXPECT_TRUE(gone(pid)); // neither running nor left as a zombie
}

TEST_F(ProcessTest, WaitIsCancellableAndKillEndsTheChild) {
    auto o = shell("exec sleep 30");
    auto [timed_out, status, pid] = run([&]() -> asio::awaitable<std::tuple<bool, ks::process::ExitStatus, pid_t>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The || operator completes with whichever side finishes first and cancels the other;
        // against a 30s sleep the 50ms timer wins, giving index 1.
        auto first = co_await (p->child.wait() || timer.async_wait(asio::use_awaitable));
        // kill returns an error code that is empty on success; the wait cancelled above must leave
        // the handle able to wait a second time.
        EXPECT_FALSE(p->child.kill());
        auto st = co_await p->child.wait();
        co_return std::tuple{first.index() == 1, *st, p->child.pid()};
    });
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(status.exited);
    // A child ended by a signal reports exited as false and the signal number, here SIGKILL.
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_TRUE(gone(pid));
}

// Writing to a child that has ended is an error, not the death of this process by SIGPIPE;
// a child that is gone ends the output.
TEST_F(ProcessTest, WritingToAnEndedChildIsBrokenPipe) {
    auto o = shell("exit 0");
    auto ec = run([&]() -> asio::awaitable<boost::system::error_code> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        // The child has ended and its output is read to the end before the write, so the pipe has
        // no reader left.
        auto st = co_await p->child.wait();
        EXPECT_TRUE(st && st->exited);
        // A finished output reads as a present but empty optional, the same end marker all_lines
        // stops on.
        auto end = co_await p->out.read_line();
        EXPECT_TRUE(end && !*end);
        co_return co_await p->in.write_all(std::string(1 << 20, 'x'));
    });
    EXPECT_EQ(ec, asio::error::broken_pipe);
}

TEST_F(ProcessTest, ReportsAProgramThatCannotStart) {
    Options o;
    o.program = "/nonexistent/harness";
    // Failure to start is reported by spawn itself as an errno value, not as a child that exits.
    auto r = ks::process::spawn(rt.executor(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), ENOENT);

    Options d = shell("true");
    // A missing working folder is reported the same way as a missing program, as ENOENT.
    d.working_dir = "/nonexistent-folder";
    auto r2 = ks::process::spawn(rt.executor(), d);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().value(), ENOENT);
}

// A process started without standard input (as CI runs us) still gives its child working pipes.
TEST_F(ProcessTest, WorksWhileOurOwnStdinIsClosed) {
    // The original stdin is kept as a duplicate for dup2 later; while 0 is closed, the next
    // descriptor opened takes number 0, so the spawn must still give the child working pipes.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    Options o;
    o.program = "/bin/cat";
    auto lines = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto p = ks::process::spawn(co_await asio::this_coro::executor, o);
        EXPECT_TRUE(p.has_value());
        std::string input = "through\n";
        EXPECT_FALSE(co_await p->in.write_all(input));
        p->in.close();
        co_return co_await all_lines(p->out);
    });
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(lines, (std::vector<std::string>{"through"}));
}

// A program started on its own is reaped on the runtime once it ends, with nobody waiting for it.
TEST_F(ProcessTest, ADetachedProgramIsReapedWhenItEnds) {
    // start_detached returns only the pid; nobody waits on it here, and poll_until checks /proc
    // every 10ms for up to 5s.
    auto ended = ks::process::start_detached(rt.executor(), shell("exit 3"));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ks::test::poll_until([&] { return gone(*ended); }, 5s, 10ms)) << "the ended program was not reaped";

    // Only the program is set, and it does not exist, so starting fails at once with ENOENT.
    auto missing = ks::process::start_detached(rt.executor(), Options{"/nonexistent/browser", {}, {}, {}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().value(), ENOENT);
}
