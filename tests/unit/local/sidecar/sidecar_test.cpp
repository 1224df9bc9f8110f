// The harness process against the fake harness (tests/e2e/fake_harness.js under node): the
// protocol, every start error, the output logger, the watcher and the stop.
#include "block_on.hpp"
#include "harness_fixture.hpp"

#include <ks/base/async.hpp>
#include <ks/local/sidecar.hpp>

#include <gtest/gtest.h>

#include <ks/base/http_client.hpp>
#include <ks/local/api.hpp>
#include <ks/local/service.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ks::local::sidecar::StartError;
using ks::test::HarnessFolder;
using Json = nlohmann::json;

bool gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class Sidecar : public ::testing::Test {
protected:
    void SetUp() override { runtime.start(); }
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }
    ks::Result<ks::local::sidecar::Harness, StartError> start(ks::local::sidecar::Spec spec) {
        // The result has no default value, which block_on's future would need.
        std::optional<ks::Result<ks::local::sidecar::Harness, StartError>> out;
        auto task = [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await ks::local::sidecar::start_harness(std::move(spec), clock));
        };
        ks::test::block_on(runtime.executor(), task());
        return std::move(*out);
    }
    void stop(ks::local::sidecar::Harness harness, std::chrono::milliseconds wait) {
        ks::test::block_on(runtime.executor(), ks::local::sidecar::stop_harness(std::move(harness), wait, *clock));
    }
    // The harness's waits are real here: a harness that is slow to be ready is one of the cases.
    const std::shared_ptr<ks::clock::Clock> clock = ks::clock::system();
    ks::async::Runtime runtime{2};
    HarnessFolder folder;
};

TEST_F(Sidecar, ArgumentsFollowTheBuiltEntry) {
    EXPECT_EQ(ks::local::sidecar::harness_args(folder.path()), std::vector<std::string>{"dist/desktop-main.js"});
    std::filesystem::remove(folder.path() / "dist" / "desktop-main.js");
    std::filesystem::create_directories(folder.path() / "dist" / "desktop-main.js");
    EXPECT_EQ(ks::local::sidecar::harness_args(folder.path()),
              (std::vector<std::string>{"--import", "tsx/esm", "kestrune/src/desktop-main.ts"}));
}

TEST_F(Sidecar, ReadyHarnessGetsItsEnvironmentAndTokenAndItsLinesAreLogged) {
    // The harness variables are replaced, not added beside an inherited value.
    ::setenv("KESTRUNE_GATEWAY_URL", "https://stale.example/", 1);
    ::setenv("TVQ_TELEMETRY_DISABLED", "0", 1);
    // A descriptor of ours without close-on-exec must not reach the child.
    const auto marker = folder.path() / "marker-file";
    const int leaky = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leaky, 0);

    folder.plan({{{"before",
                   {"first", "Kestrune window: http://127.0.0.1:1/", " kestrune window: http://127.0.0.1:1/", "short"}},
                  {"after", {"later one", "later two"}},
                  {"crlf", true}}});
    testing::internal::CaptureStderr();
    auto harness = start(folder.spec());
    ASSERT_TRUE(harness) << harness.error().message();
    ASSERT_TRUE(ks::test::soon([&] { return folder.starts().size() == 1; }, 5s));
    stop(std::move(*harness), 5000ms);
    const auto log = testing::internal::GetCapturedStderr();
    ::close(leaky);
    ::unsetenv("KESTRUNE_GATEWAY_URL");
    ::unsetenv("TVQ_TELEMETRY_DISABLED");

    const auto report = folder.starts().at(0);
    // The address is the ready line's, without the carriage return.
    EXPECT_EQ(report["index"], 0);
    EXPECT_EQ(report["argv"], Json::array({"dist/desktop-main.js"}));
    EXPECT_EQ(report["cwd"], folder.path().string());
    EXPECT_EQ(report["env"]["KESTRUNE_DESKTOP_API"], "http://127.0.0.1:9/");
    EXPECT_EQ(report["env"]["KESTRUNE_GATEWAY_URL"], "https://cell.example/");
    EXPECT_EQ(report["env"]["TVQ_HOME"], (folder.path() / "home" / "agent").string());
    EXPECT_EQ(report["env"]["TVQ_TELEMETRY_DISABLED"], "1");
    EXPECT_EQ(report["counts"], Json::array({1, 1, 1, 1}));
    EXPECT_TRUE(report["home_exists"]);
    EXPECT_EQ(report["token"], "the-token");
    EXPECT_FALSE(report["token_elsewhere"]);
    for (const auto& [fd, target] : report["fds"].items()) {
        EXPECT_NE(target, marker.string()) << "descriptor " << fd << " leaked";
    }
    EXPECT_TRUE(report["fds"]["0"].get<std::string>().starts_with("pipe:"));
    EXPECT_TRUE(report["fds"]["1"].get<std::string>().starts_with("pipe:"));

    // Lines before the ready line, and after it (also those read ahead with it), go to DEBUG;
    // the token never reaches the log.
    for (const char* line : {"first", "Kestrune window: http://127.0.0.1:1/", " kestrune window: http://127.0.0.1:1/",
                             "short", "later one", "later two"}) {
        EXPECT_NE(log.find(std::string("ks_local::sidecar: ") + line + "\n"), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("\\r"), std::string::npos) << log;
    EXPECT_EQ(log.find("the-token"), std::string::npos) << log;
    // It ended on its own once its input closed: the watcher saw it.
    EXPECT_NE(log.find("the harness ended status=exit code: 0"), std::string::npos) << log;
    EXPECT_EQ(folder.ends().size(), 1u);
}

TEST_F(Sidecar, TheAddressOfTheReadyLine) {
    struct Case {
        Json plan;
        std::string address; // empty: the fake's own page on its port
    };
    const std::vector<Case> cases = {
        {{{"split", true}}, ""},
        {{{"ready_line", "kestrune window: \t http://127.0.0.1:4567/a?b#c  "}}, "http://127.0.0.1:4567/a?b#c"},
        {{{"ready_line", "kestrune window: ws://127.0.0.1/x"}}, "ws://127.0.0.1/x"},
    };
    for (const auto& c : cases) {
        HarnessFolder one;
        one.plan({c.plan});
        auto harness = start(one.spec());
        ASSERT_TRUE(harness) << c.plan.dump() << ": " << harness.error().message();
        if (c.address.empty()) {
            EXPECT_TRUE(harness->address.href().starts_with("http://127.0.0.1:")) << harness->address.href();
            EXPECT_TRUE(harness->address.href().ends_with("/start?view=chat")) << harness->address.href();
        } else {
            EXPECT_EQ(harness->address.href(), c.address);
        }
        stop(std::move(*harness), 5000ms);
    }
}

TEST_F(Sidecar, EveryStartErrorWithItsText) {
    struct Case {
        std::string name;
        Json plan;
        std::string message;
        bool killed = false; // the process was still running and is ended by force
    };
    const std::vector<Case> cases = {
        {"exits at once", {{"exit_before_token", 0}}, "the harness stopped before it was ready"},
        {"never ready", {{"never_ready", true}, {"ignore_eof", true}}, "the harness was not ready within 10s", true},
        {"localhost",
         {{"ready_line", "kestrune window: http://localhost:4000/"}, {"ignore_eof", true}},
         "the harness printed an address that is not one: http://localhost:4000/",
         true},
        {"other host",
         {{"ready_line", "kestrune window: http://127.0.0.2:4000/"}, {"ignore_eof", true}},
         "the harness printed an address that is not one: http://127.0.0.2:4000/",
         true},
        {"prefix only",
         {{"ready_line", "kestrune window: "}, {"ignore_eof", true}},
         "the harness printed an address that is not one: ",
         true},
        {"no URL",
         {{"ready_line", "kestrune window:  not a url "}, {"ignore_eof", true}},
         "the harness printed an address that is not one: not a url",
         true},
        {"not UTF-8",
         {{"non_utf8_before", true}, {"ignore_eof", true}},
         "the harness could not be started: Invalid or incomplete multibyte or wide character",
         true},
        {"line too long",
         {{"big", 20 * 1024 * 1024}, {"ignore_eof", true}},
         "the harness could not be started: a line of its output is longer than 16 MiB",
         true},
    };
    for (const auto& c : cases) {
        HarnessFolder one;
        one.plan({c.plan});
        auto spec = one.spec();
        // Only the harness that never gets ready waits out the limit; the others must not hit
        // it on a loaded machine where Node.js takes a while to start.
        spec.ready = c.name == "never ready" ? 10s : 60s;
        auto harness = start(std::move(spec));
        ASSERT_FALSE(harness) << c.name;
        EXPECT_EQ(harness.error().message(), c.message) << c.name;
        const auto starts = one.starts();
        ASSERT_EQ(starts.size(), 1u) << c.name;
        if (c.killed) {
            EXPECT_TRUE(gone(starts[0]["pid"].get<int>())) << c.name;
            EXPECT_TRUE(one.ends().empty()) << c.name << ": ended by force, not by its input";
        }
    }

    // The program cannot be started, or the home folder cannot be made.
    auto spec = folder.spec();
    spec.node = folder.path() / "no-such-node";
    auto missing = start(spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "the harness could not be started: No such file or directory");
    spec = folder.spec();
    spec.home = folder.path() / "dist" / "desktop-main.js" / "home";
    auto no_home = start(spec);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message(), "the harness could not be started: Not a directory");
    // An empty folder is no folder to start in, even where our own working folder holds a
    // harness.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    spec = folder.spec();
    spec.harness = "";
    auto no_folder = start(spec);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message(), "the harness could not be started: No such file or directory");
    EXPECT_TRUE(folder.starts().empty());
}

// What this process has open, as the system names it ("pipe:[123]", a path, ...).
std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        out.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
    return out;
}

// The pipe the process writes its standard output into, as the system names it.
std::string output_pipe(int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string();
}

TEST_F(Sidecar, TheLoggerReadsEverythingAndStopsAtBytesThatAreNotText) {
    folder.plan({{{"big_after", 1024 * 1024}, {"after", Json::array()}, {"non_utf8", true}}});
    // The megabyte goes through the pipe before the bad line: the logger keeps reading.
    testing::internal::CaptureStderr();
    auto harness = start(folder.spec());
    ASSERT_TRUE(harness) << harness.error().message();
    const auto pid = folder.starts().at(0)["pid"].get<int>();
    const auto output = output_pipe(pid);
    ASSERT_TRUE(output.starts_with("pipe:")) << output;
    // Wait until the logger has written the megabyte: standard error is being captured into a
    // file, which can be read while the capture goes on.
    const auto captured = std::filesystem::read_symlink("/proc/self/fd/2");
    const auto logged_megabyte = [&] {
        std::ifstream in(captured);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(std::string(1024, 'y')) != std::string::npos;
    };
    for (int i = 0; i < 600 && !logged_megabyte(); ++i) std::this_thread::sleep_for(50ms);
    // After the bad line nothing more is read and our end of the output closes, which ends
    // neither the watch nor the harness.
    ASSERT_TRUE(ks::test::soon([&] { return std::ranges::count(open_descriptors(), output) == 0; }, 10s))
        << "our end of the output stayed open";
    EXPECT_FALSE(gone(pid));
    stop(std::move(*harness), 5000ms);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string(1024, 'y')), std::string::npos);
    EXPECT_EQ(log.find("after-bad"), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_TRUE(gone(pid));
}

TEST_F(Sidecar, EveryLineOfAChattyHarnessIsLoggedInOrderAndOurEndClosesAfterItEnded) {
    // Many short lines, one write each, then the harness ends at once: most of its output is
    // still in the pipe or read ahead when its end is seen, and every line of it is logged all
    // the same. The end meets the reading at a different point each time: a few harnesses run.
    constexpr int rounds = 8;
    constexpr int count = 5'000;
    std::vector<int> written(count);
    std::iota(written.begin(), written.end(), 1);
    const std::string marker = "ks_local::sidecar: chatty ";
    folder.plan({{{"many_after", count}}});
    for (int round = 0; round < rounds; ++round) {
        testing::internal::CaptureStderr();
        auto harness = start(folder.spec());
        ASSERT_TRUE(harness) << harness.error().message();
        const auto output = folder.starts().at(round)["fds"]["1"].get<std::string>();
        ASSERT_TRUE(output.starts_with("pipe:")) << output;
        auto ended = harness->ended;
        ks::test::block_on(runtime.executor(), ks::local::sidecar::wait_ended(ended));
        const bool closed = ks::test::soon([&] { return std::ranges::count(open_descriptors(), output) == 0; }, 10s);
        stop(std::move(*harness), 5000ms);
        const auto log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed) << "round " << round << ": our end of the output stayed open";

        std::vector<int> logged;
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
            logged.push_back(std::atoi(log.c_str() + at + marker.size()));
        const auto [seen, expected] = std::ranges::mismatch(logged, written);
        EXPECT_TRUE(seen == logged.end() && expected == written.end())
            << "round " << round << ": " << logged.size() << " lines logged; the first that differs is "
            << (seen == logged.end() ? std::string("none") : "chatty " + std::to_string(*seen)) << " for "
            << (expected == written.end() ? std::string("none") : "chatty " + std::to_string(*expected));
    }
}

TEST_F(Sidecar, AProcessOfTheHarnessThatKeepsItsOutputOpenHoldsNothingOfOursOnceItEnded) {
    // Each harness after the first leaves a process behind that holds its standard output and
    // error open. The first one lets the runtime open what it keeps for good.
    folder.plan({nlohmann::json::object(), {{"grandchild", true}}});
    auto first = start(folder.spec());
    ASSERT_TRUE(first) << first.error().message();
    stop(std::move(*first), 5000ms);
    const auto before = open_descriptors();
    for (int run = 0; run < 4; ++run) {
        auto harness = start(folder.spec());
        ASSERT_TRUE(harness) << harness.error().message();
        stop(std::move(*harness), 5000ms);
    }
    std::vector<int> held;
    for (const auto& report : folder.starts())
        if (report.contains("grandchild")) held.push_back(report["grandchild"].get<int>());
    ASSERT_EQ(held.size(), 4u);
    for (int pid : held) EXPECT_FALSE(gone(pid)) << "the output stays open";
    // After a short drain our end of each output pipe is closed.
    const bool released = ks::test::soon([&] { return open_descriptors().size() <= before.size(); }, 10s);
    const auto after = open_descriptors();
    for (int pid : held) ::kill(pid, SIGKILL);
    EXPECT_TRUE(released) << "before: " << testing::PrintToString(before)
                          << "\nafter: " << testing::PrintToString(after);
}

TEST_F(Sidecar, AFailedStartEndsTheHarnessBeforeItsInputCloses) {
    // The end of its input asks a harness to end in its own way; a failed start ends it by
    // force instead, so the process must be gone before its input ends. A second reader of its
    // input and a pidfd, polled together, tell which came first. The process's exit takes
    // longer than the poll's wake-up, yet the wrong order is a race: a few starts are watched.
    for (int round = 0; round < 3; ++round) {
        HarnessFolder one;
        one.plan(
            {{{"ready_line", "kestrune window: http://localhost:1/"}, {"ready_delay", 400}, {"ignore_eof", true}}});
        auto spec = one.spec();
        spec.ready = 60s;
        std::optional<ks::Result<ks::local::sidecar::Harness, StartError>> result;
        std::thread starting([&] { result.emplace(start(spec)); });
        ASSERT_TRUE(ks::test::soon([&] { return one.starts().size() == 1; }, 20s)) << round;
        const int pid = one.starts()[0]["pid"].get<int>();
        const int input = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(input, 0) << round;
        ASSERT_GE(process, 0) << round;
        pollfd fds[2] = {{input, POLLIN, 0}, {process, POLLIN, 0}};
        ASSERT_GT(::poll(fds, 2, 30'000), 0) << round;
        const bool input_ended_first = (fds[0].revents & POLLHUP) != 0 && (fds[1].revents & POLLIN) == 0;
        starting.join();
        ::close(input);
        ::close(process);
        ASSERT_TRUE(result && !*result) << round;
        EXPECT_EQ(result->error().kind(), StartError::Kind::BadAddress) << round;
        EXPECT_FALSE(input_ended_first) << "round " << round << ": the input closed while the harness still ran";
        EXPECT_TRUE(one.ends().empty()) << round;
    }
}

TEST_F(Sidecar, TheWatcherSeesACrashAndRaisesEnded) {
    folder.plan({{{"crash_after", 0.2}, {"exit_code", 7}}});
    testing::internal::CaptureStderr();
    auto harness = start(folder.spec());
    ASSERT_TRUE(harness) << harness.error().message();
    auto ended = harness->ended;
    ks::test::block_on(runtime.executor(), ks::local::sidecar::wait_ended(ended));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO ks_local::sidecar: the harness ended status=exit code: 7"), std::string::npos) << log;
    // Stopping a harness that has ended returns at once, and sends no stop request.
    stop(std::move(*harness), 3'600'000ms);
}

TEST_F(Sidecar, AHarnessThatIgnoresTheEndOfItsInputIsEndedByForce) {
    folder.plan({{{"ignore_eof", true}}});
    auto harness = start(folder.spec());
    ASSERT_TRUE(harness) << harness.error().message();
    const auto pid = folder.starts().at(0)["pid"].get<int>();
    testing::internal::CaptureStderr();
    stop(std::move(*harness), 300ms);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone(pid));
    // It read the end of its input and stayed; the forced end is not logged.
    ASSERT_TRUE(ks::test::soon([&] { return folder.ends().size() == 1; }, 5s));
    EXPECT_TRUE(folder.ends()[0]["ignored"]);
    EXPECT_EQ(log.find("the harness ended"), std::string::npos) << log;
}

TEST_F(Sidecar, TheTokenIsTheBearerOfTheLocalApi) {
    auto client = ks::http::Client::create({.user_agent = "Kestrune/0.1.0"}).value();
    auto service = ks::local::open_service(client, nullptr, folder.path() / "data" / "folders.json");
    auto endpoint = ks::local::api::start_api(service, runtime.executor());
    ASSERT_TRUE(endpoint);
    folder.plan({{{"check_token", true}}});
    auto spec = folder.spec();
    spec.api = endpoint->url;
    spec.token = endpoint->token;
    auto harness = start(spec);
    ASSERT_TRUE(harness) << harness.error().message();
    EXPECT_EQ(folder.starts().at(0)["api_status"], 200);
    stop(std::move(*harness), 5000ms);

    // A wrong token is refused: the check above is not vacuous.
    HarnessFolder other;
    other.plan({{{"check_token", true}}});
    spec = other.spec();
    spec.api = endpoint->url;
    spec.token = endpoint->token + "x";
    auto refused = start(spec);
    ASSERT_TRUE(refused);
    EXPECT_EQ(other.starts().at(0)["api_status"], 401);
    stop(std::move(*refused), 5000ms);
}

} // namespace
