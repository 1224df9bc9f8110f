// The agent start, its supervisor in virtual time, and the agent window, over the fake shell
// with the fake harness (run by node) as the harness.
#include "block_on.hpp"
#include "desktop_parts.hpp"
#include "fake_shell.hpp"
#include "harness_fixture.hpp"
#include "manual_clock.hpp"
#include "parsed_url.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/agent/agent_commands.hpp>
#include <ks/desktop/agent/agent_window.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/local/service.hpp>
#include <ks/local/sidecar.hpp>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <regex>

namespace {

using namespace std::chrono_literals;
using ks::desktop::AgentPlace;
using ks::desktop::agent::LinkClass;
using ks::test::soon;
namespace agent = ks::desktop::agent;

using ks::test::url;

// ---- link policy ---------------------------------------------------------------------------

TEST(AgentLinkPolicy, Table) {
    const std::optional<ks::url::Url> agent_root = url("http://127.0.0.1:4000/");
    const std::optional<ks::url::Url> org = url("https://cell.example/");
    const std::optional<ks::url::Url> none;
    struct Case {
        std::string link;
        std::optional<ks::url::Url> agent, organization;
        LinkClass expected;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4000/chat?x#y", agent_root, org, LinkClass::Stay},
        {"http://127.0.0.1:4001/", agent_root, org, LinkClass::Outside}, // other loopback origin with a root
        {"http://localhost:5000/", none, org, LinkClass::Refuse},
        {"http://127.9.9.9/", none, org, LinkClass::Refuse},
        {"http://[::1]:80/", none, org, LinkClass::Refuse},
        {"http://sub.localhost/", none, none, LinkClass::Outside},
        {"https://cell.example/projects", agent_root, org, LinkClass::MainWindow},
        {"https://cell.example:443/x", none, org, LinkClass::MainWindow},
        {"http://cell.example/", agent_root, org, LinkClass::Outside},
        {"https://elsewhere.example/", agent_root, org, LinkClass::Outside},
        {"https://cell.example/", agent_root, none, LinkClass::Outside},
        {"blob:http://127.0.0.1:4000/0b8a", agent_root, org, LinkClass::Stay},
        {"blob:https://cell.example/0b8a", agent_root, org, LinkClass::Refuse},
        {"blob:http://127.0.0.1:4000/0b8a", none, org, LinkClass::Refuse},
        {"about:blank", none, none, LinkClass::Stay},
        {"about:blank#top", agent_root, org, LinkClass::Stay},
        {"about:srcdoc", none, org, LinkClass::Stay},
        {"about:config", agent_root, org, LinkClass::Refuse},
        {"tel:+491234", none, none, LinkClass::Outside},
        {"mailto:a@b.example", agent_root, org, LinkClass::Outside},
        {"data:text/html,hi", agent_root, org, LinkClass::Refuse},
        {"javascript:alert(1)", agent_root, org, LinkClass::Refuse},
        {"file:///etc/passwd", agent_root, org, LinkClass::Refuse},
        {"ws://127.0.0.1:4000/", agent_root, org, LinkClass::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::agent_link_policy(url(c.link), c.agent, c.organization), c.expected) << c.link;
}

TEST(AgentAddresses, RootAndLoopback) {
    EXPECT_EQ(ks::desktop::agent::root_address(url("http://127.0.0.1:4000/start?view=chat#top")).href(),
              "http://127.0.0.1:4000/");
    EXPECT_TRUE(ks::url::is_loopback_host(url("http://LOCALHOST:1/")));
    EXPECT_FALSE(ks::url::is_loopback_host(url("http://128.0.0.1/")));
    EXPECT_FALSE(ks::url::is_loopback_host(url("mailto:x@localhost")));
}

TEST(FindHarness, OverrideOrTheShippedOne) {
    ks::test::HarnessFolder resources;
    ::unsetenv("KESTRUNE_HARNESS_DIR");
    ::setenv("KESTRUNE_NODE", "/opt/other/node", 1);
    const auto sidecar = resources.path() / "sidecar";
    EXPECT_FALSE(agent::find_harness(resources.path()));
    EXPECT_FALSE(agent::find_harness(std::nullopt));
    std::filesystem::create_directories(sidecar / "node");
    std::ofstream(sidecar / "node" / "node") << "";
    EXPECT_FALSE(agent::find_harness(resources.path())) << "no dist/desktop-main.js";
    std::filesystem::create_directories(sidecar / "harness" / "dist");
    std::ofstream(sidecar / "harness" / "dist" / "desktop-main.js") << "";
    auto shipped = agent::find_harness(resources.path());
    ASSERT_TRUE(shipped);
    // KESTRUNE_NODE counts only together with KESTRUNE_HARNESS_DIR.
    EXPECT_EQ(shipped->node, sidecar / "node" / "node");
    EXPECT_EQ(shipped->harness, sidecar / "harness");

    ::setenv("KESTRUNE_HARNESS_DIR", "/no/such/folder", 1);
    // The override is taken as it stands; the folder need not exist.
    auto over = agent::find_harness(resources.path());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->node, "/opt/other/node");
    EXPECT_EQ(over->harness, "/no/such/folder");
    ::unsetenv("KESTRUNE_NODE");
    // With KESTRUNE_NODE unset the override still holds, even without a resource folder, and node
    // is the bare name.
    EXPECT_EQ(agent::find_harness(std::nullopt)->node, "node");
    ::unsetenv("KESTRUNE_HARNESS_DIR");
}

// backoff_delay starts at 5 s, doubles per count and caps at 300 s: count 5 gives 5·32 = 160,
// count 6 would give 320 and yields 300. A count near the top of uint32 still gives 300, so the
// doubling does not overflow into a small delay.
TEST(Backoff, DelaysDoubleFromFiveSecondsUpTo300) {
    const std::vector<long> expected = {5, 10, 20, 40, 80, 160, 300, 300, 300};
    for (std::uint32_t count = 0; count < expected.size(); ++count)
        EXPECT_EQ(agent::backoff_delay(count).count(), expected[count]) << count;
    EXPECT_EQ(agent::backoff_delay(4'000'000'000u).count(), 300);
}

// ---- the desktop over the fake shell --------------------------------------------------------

class Agent : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KESTRUNE_HARNESS_DIR", folder.path().c_str(), 1);
        ::unsetenv("KESTRUNE_NODE");
        ::unsetenv("BROWSER");
        app = ks::test::FakeApp::create();
        app->set_data_dir(folder.path() / "data");
        auto client = ks::http::Client::create({std::string(ks::desktop::config::user_agent)}).value();
        auto service = ks::local::open_service(client, nullptr, folder.path() / "data" / "folders.json");
        desktop = ks::test::build_desktop({.app = app,
                                           .client = client,
                                           .address = url("https://cell.example/"),
                                           .settings_path = folder.path() / "data" / "settings.json",
                                           .service = service,
                                           .endpoint = {url("http://127.0.0.1:9/"), "t"},
                                           .kept = std::make_shared<ks::desktop::kept::System>(),
                                           .clock = clock});
        // From here the app's state holds a reference to the desktop, one of the two
        // supervisors_ended expects when no supervisor runs.
        EXPECT_TRUE(app->manage(desktop));
        // The main window is what the handler test later sees organization links sent to.
        app->run_on_main([&] { ASSERT_TRUE(app->build_window({.label = "main", .url = "https://cell.example/"})); });
    }
    // KESTRUNE_HARNESS_DIR is dropped first so it cannot reach the next test.
    void TearDown() override {
        ::unsetenv("KESTRUNE_HARNESS_DIR");
        // Stop what runs: a start without organization stops the harness in the slot.
        desktop->address.set(std::nullopt);
        ks::test::block_on(app->executor(), agent::start_agent(app));
        app->drain();
    }

    // Blocks the test until the whole start, including any wait for the harness to be ready, is
    // over.
    void start() { ks::test::block_on(app->executor(), agent::start_agent(app)); }
    // A harness runs only if the slot holds one and its ended flag is still false; the slot's lock
    // keeps the check from seeing a start half done.
    bool running() {
        return ks::test::block_on(app->executor(),
                                  [](std::shared_ptr<ks::desktop::Desktop> d) -> boost::asio::awaitable<bool> {
                                      auto slot = co_await d->harness_mutex.lock();
                                      co_return d->harness.has_value() && !d->harness->ended.get();
                                  }(desktop));
    }
    std::optional<std::string> place() {
        auto p = desktop->agent.get();
        if (!p) return std::nullopt;
        return p->address.href() + (p->shown ? " shown" : "");
    }
    // The supervisor sleeps a back-off of `delay`, and nothing else sleeps on the clock (a start's
    // ready wait and the harness output's drain use it too).
    bool backing_off(std::chrono::seconds delay) const {
        // The list must be exactly {delay}: any second sleeper, such as a ready wait, makes it
        // false.
        return clock->waits() == std::vector<ks::clock::Monotonic::duration>{delay};
    }
    // The waits on the clock besides the harness output's short drain after an end.
    std::vector<ks::clock::Monotonic::duration> long_waits() const {
        auto waits = clock->waits();
        // Waits no longer than output_drain are dropped, so "no back-off" can be checked while an
        // ended harness's output drains.
        std::erase_if(waits, [](auto left) { return left <= ks::local::sidecar::output_drain; });
        return waits;
    }
    // Every supervisor but `running` ones has ended: each holds the desktop while it runs, and
    // otherwise only this fixture and the app's state do.
    bool supervisors_ended(long running = 0) const { return desktop.use_count() == 2 + running; }
    // The delays the supervisors logged, in order.
    static std::vector<std::string> delays(const std::string& log) {
        // Collects the delay value, as "10s", of every restart line in the captured log, in the
        // order written.
        std::vector<std::string> out;
        std::regex line("ERROR ks_desktop::agent: the agent stopped; it starts again delay=([0-9]+s)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }

    // folder reads back what the harness records through starts(), ends() and written(); plan sets
    // how the coming harnesses behave, one entry per start.
    ks::test::HarnessFolder folder;
    std::shared_ptr<ks::test::FakeApp> app;
    // Made at construction, before SetUp hands it to the desktop.
    std::shared_ptr<ks::test::ManualClock> clock = std::make_shared<ks::test::ManualClock>();
    std::shared_ptr<ks::desktop::Desktop> desktop;
};

// The start passes the organization as KESTRUNE_GATEWAY_URL and the data folder's agent subfolder
// as TVQ_HOME, records a place ending in /start?view=chat, and bumps agent_generation. A second
// start ends the first harness and runs a new one: two runs logged, and no restart delay since
// that end was asked for.
TEST_F(Agent, StartRecordsThePlaceAndAnotherStartReplacesTheHarness) {
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(running());
    const auto first = folder.starts().at(0);
    EXPECT_EQ(first["env"]["KESTRUNE_GATEWAY_URL"], "https://cell.example/");
    EXPECT_EQ(first["env"]["TVQ_HOME"], (folder.path() / "data" / "agent").string());
    EXPECT_EQ(first["token"], "t");
    ASSERT_TRUE(place());
    EXPECT_TRUE(place()->ends_with("/start?view=chat"));
    EXPECT_EQ(desktop->agent_generation.load(), 1u);

    start();
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(folder.starts().size(), 2u);
    // The first harness was asked to end through its input, and did.
    ASSERT_TRUE(soon([&] { return folder.ends().size() == 1; }));
    EXPECT_EQ(folder.ends()[0]["pid"], first["pid"]);
    EXPECT_TRUE(running());
    EXPECT_EQ(desktop->agent_generation.load(), 2u);
    std::size_t runs = 0;
    const std::string line = "INFO ks_desktop::agent: the agent runs origin=https://cell.example/\n";
    // Searching again from at + 1 counts every occurrence of the line.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++runs;
    EXPECT_EQ(runs, 2u) << log;
    // No supervisor reacted to the stop.
    EXPECT_TRUE(delays(log).empty()) << log;
}

// Four starts that stop short: with no organization nothing launches, a harness exiting before its
// token is an error, with no harness found there is no agent, and a failed data folder is an
// error. Each still bumps the generation, to 4, and only the second launched a process.
TEST_F(Agent, StartsThatEndEarly) {
    testing::internal::CaptureStderr();
    desktop->address.set(std::nullopt);
    start();
    EXPECT_TRUE(folder.starts().empty());
    desktop->address.set(url("https://cell.example/"));
    folder.plan({{{"exit_before_token", 1}}});
    start();
    ::unsetenv("KESTRUNE_HARNESS_DIR");
    start();
    ::setenv("KESTRUNE_HARNESS_DIR", folder.path().c_str(), 1);
    app->set_data_dir(ks::shell::Error{"no home"});
    start();
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR ks_desktop::agent: the agent did not start err=the harness stopped before it was ready"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO ks_desktop::agent: no harness (none carried, no KESTRUNE_HARNESS_DIR): no agent here"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR ks_desktop::agent: no data folder: no agent err=no home"), std::string::npos) << log;
    EXPECT_EQ(desktop->agent_generation.load(), 4u);
    EXPECT_FALSE(running());
    EXPECT_FALSE(place());
    // A failed start leaves no supervisor behind.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(folder.starts().size(), 1u);
}

// The working folder becomes the harness folder, so a harness found relative to it would run; with
// the variable empty the launch fails with the no-such-file text. The old folder is restored right
// after the start, before any check.
TEST_F(Agent, AnEmptyHarnessFolderStartsNothing) {
    // Our working folder holds a harness; an empty KESTRUNE_HARNESS_DIR must not run it.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    ::setenv("KESTRUNE_HARNESS_DIR", "", 1);
    testing::internal::CaptureStderr();
    start();
    const auto log = testing::internal::GetCapturedStderr();
    std::filesystem::current_path(cwd);
    EXPECT_NE(log.find("ERROR ks_desktop::agent: the agent did not start err=the harness could not be started: No "
                       "such file or directory"),
              std::string::npos)
        << log;
    EXPECT_TRUE(folder.starts().empty());
    EXPECT_FALSE(running());
    EXPECT_FALSE(place());
}

// The start with no organization ends the first harness's pid, moves the generation to 2, launches
// nothing and logs nothing under ks_desktop::agent.
TEST_F(Agent, ARunningHarnessIsStoppedByAStartThatFindsNoOrganization) {
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(place());
    testing::internal::CaptureStderr();
    desktop->address.set(std::nullopt);
    start();
    // Its supervisor wakes to a newer generation and does nothing: no back-off once it has ended.
    ASSERT_TRUE(soon([&] { return supervisors_ended(); }));
    EXPECT_TRUE(long_waits().empty());
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(running());
    EXPECT_FALSE(place());
    EXPECT_EQ(desktop->agent_generation.load(), 2u);
    ASSERT_TRUE(soon([&] { return folder.ends().size() == 1; }));
    EXPECT_EQ(folder.ends()[0]["pid"], folder.starts().at(0)["pid"]);
    EXPECT_EQ(folder.starts().size(), 1u);
    EXPECT_EQ(log.find("ks_desktop::agent"), std::string::npos) << log;
}

// The first harness's end time is no later than the second's start time, so the two never ran
// together; the stop was asked for, so no restart delay is logged.
TEST_F(Agent, OverlappingStartsTakeTurns) {
    // The first harness takes a while to be ready, so the second start comes while the first
    // one still holds the slot.
    folder.plan({{{"ready_delay", 600}}, nlohmann::json::object()});
    testing::internal::CaptureStderr();
    ks::test::block_on(app->executor(), [](ks::desktop::AppHandle a) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // `&&` runs both starts at once and waits for both.
        co_await (agent::start_agent(a) && agent::start_agent(a));
    }(app));
    const auto log = testing::internal::GetCapturedStderr();
    const auto starts = folder.starts();
    ASSERT_EQ(starts.size(), 2u) << log;
    // The later start stopped the earlier harness, and started its own only once that one had
    // ended: never two at a time.
    ASSERT_TRUE(soon([&] { return folder.ends().size() == 1; }));
    const auto ended = folder.ends()[0];
    EXPECT_EQ(ended["pid"], starts[0]["pid"]);
    EXPECT_LE(ended["at"].get<std::int64_t>(), starts[1]["at"].get<std::int64_t>());
    EXPECT_TRUE(running());
    EXPECT_EQ(desktop->agent_generation.load(), 2u);
    EXPECT_TRUE(delays(log).empty()) << log;
}

// Spawned as a future so the test can move the clock while the start waits; once ready_wait is the
// only wait, advancing exactly that far ends the start with the not-ready error.
TEST_F(Agent, TheReadyWaitRunsOnTheDesktopsClock) {
    folder.plan({{{"never_ready", true}}});
    testing::internal::CaptureStderr();
    auto starting = boost::asio::co_spawn(app->executor(), agent::start_agent(app), boost::asio::use_future);
    ASSERT_TRUE(
        soon([&] { return clock->waits() == std::vector<ks::clock::Monotonic::duration>{agent::ready_wait}; }, 10s));
    clock->advance(agent::ready_wait);
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR ks_desktop::agent: the agent did not start err=the harness was not ready within 120s"),
              std::string::npos)
        << log;
    EXPECT_FALSE(running());
}

// The harness writes a megabyte after its ready line, then marks it written, which can only happen
// if the desktop keeps reading its output; on a timeout it is killed so it does not stay blocked.
TEST_F(Agent, TheHarnessOutputIsReadWithItsDebugLinesOff) {
    // The lines go nowhere, yet a megabyte after the ready line passes the pipe.
    folder.plan({{{"big_after", 1024 * 1024}, {"mark_written", true}}});
    start();
    ASSERT_TRUE(running());
    const bool written = soon([&] { return folder.written().size() == 1; }, 10s);
    if (!written) ::kill(folder.starts().at(0)["pid"].get<int>(), SIGKILL); // blocked on its output
    ASSERT_TRUE(written);
    EXPECT_TRUE(folder.written()[0]["ok"]);
}

// supervise_agent starts with the restart count at its largest uint32 value and a start time of
// now, so the end counts as a short run; both the first back-off and the one after the restart are
// 300 s, as the count does not wrap.
TEST_F(Agent, TheRestartCountStaysAtItsMost) {
    folder.plan({{{"crash_after", 0}}});
    testing::internal::CaptureStderr();
    auto [ended_sender, ended] = ks::async::watch<bool>(false);
    ks::async::spawn(app->executor(),
                     agent::supervise_agent(app, desktop, desktop->agent_generation.load(), ended, clock->now(),
                                            std::numeric_limits<std::uint32_t>::max()),
                     "supervise_agent");
    // Marking the harness ended wakes the supervisor at once.
    ended_sender.send(true);
    ASSERT_TRUE(soon([&] { return backing_off(300s); }));
    clock->advance_to_next();
    // The restart carries the count on: its harness's short run waits the longest delay again.
    ASSERT_TRUE(soon([&] { return folder.starts().size() == 1 && backing_off(300s); }, 10s));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delays(log), (std::vector<std::string>{"300s", "300s"})) << log;
}

// The first back-off after a start is 10 s, backoff_delay(1), and each quick crash doubles it up
// to 300 s; nothing restarts before the clock passes it. The eighth harness also backs off 300 s;
// the ninth stays up while the clock moves 300 s, a long run, so its end backs off 5 s,
// backoff_delay(0).
TEST_F(Agent, BackoffInVirtualTimeResetsAfterALongRun) {
    // Every harness dies right after its ready line, until the plan changes.
    folder.plan({{{"crash_after", 0}, {"exit_code", 0}}});
    testing::internal::CaptureStderr();
    start();
    const std::vector<std::chrono::seconds> backoffs = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
    for (int restart = 0; restart < 7; ++restart) {
        // The supervisor sleeps its back-off on the manual clock; nothing restarts before.
        ASSERT_TRUE(soon([&] { return backing_off(backoffs[restart]); }, 10s)) << restart;
        EXPECT_FALSE(place());
        EXPECT_EQ(folder.starts().size(), static_cast<std::size_t>(restart + 1));
        clock->advance_to_next();
    }
    // A harness that runs 300 s (virtual) before it ends starts the count again.
    ASSERT_TRUE(soon([&] { return folder.starts().size() == 8; }, 10s));
    ASSERT_TRUE(soon([&] { return backing_off(300s); }, 10s));
    folder.plan({{{"crash_after", 1}}});
    clock->advance_to_next();
    ASSERT_TRUE(soon([&] { return running(); }, 10s));
    clock->advance(300s);
    ASSERT_TRUE(soon([&] { return backing_off(5s); }, 10s));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delays(log), (std::vector<std::string>{"10s", "20s", "40s", "80s", "160s", "300s", "300s", "300s", "5s"}))
        << log;
}

// The first harness crashes and its supervisor sleeps 10 s; a start in that sleep launches the
// second harness at generation 2. When 10 s pass, the woken supervisor sees the newer generation
// and ends without a restart: two starts, one delay, no sleeper, and one supervisor left.
TEST_F(Agent, ANewerStartSilencesTheSleepingSupervisor) {
    folder.plan({{{"crash_after", 0}}, nlohmann::json::object()});
    testing::internal::CaptureStderr();
    start();
    ASSERT_TRUE(soon([&] { return backing_off(10s); }, 10s));
    // A start during the back-off stops the ended harness at once and starts the next one.
    start();
    EXPECT_TRUE(running());
    EXPECT_EQ(desktop->agent_generation.load(), 2u);
    clock->advance(10s);
    // A restart would have begun with a new generation before the woken supervisor ended; the
    // supervisor of the running harness goes on.
    ASSERT_TRUE(soon([&] { return supervisors_ended(1); }));
    EXPECT_EQ(desktop->agent_generation.load(), 2u);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder.starts().size(), 2u);
    EXPECT_EQ(delays(log).size(), 1u) << log;
    EXPECT_EQ(clock->sleepers(), 0u);
}

// open_agent returns no refusal when it opens or raises the window. The first open loads the full
// address and marks it shown; the window gets no command bridge, init script or page-load hook.
TEST_F(Agent, TheWindowOpensOnTheFullAddressOnceThenOnTheRoot) {
    desktop->agent.set(AgentPlace{url("http://127.0.0.1:4000/start?view=chat"), false});
    auto opened = ks::test::block_on(app->executor(), agent::open_agent(desktop));
    EXPECT_FALSE(opened);
    auto window = app->fake_window("agent");
    ASSERT_TRUE(window);
    const auto spec = window->spec();
    EXPECT_EQ(spec.url, "http://127.0.0.1:4000/start?view=chat");
    EXPECT_EQ(spec.title, "Kestrune: agent on this computer");
    EXPECT_EQ(spec.inner_size, (ks::shell::Size{960, 800}));
    EXPECT_EQ(spec.min_inner_size, (ks::shell::Size{600, 480}));
    EXPECT_FALSE(spec.command_bridge);
    EXPECT_TRUE(spec.init_script.empty());
    EXPECT_FALSE(spec.on_page_load);
    EXPECT_EQ(place(), "http://127.0.0.1:4000/start?view=chat shown");

    // Open: only brought forward.
    EXPECT_FALSE(ks::test::block_on(app->executor(), agent::open_agent(desktop)));
    // An open window is only raised, in this order.
    EXPECT_EQ(window->requests(), (std::vector<std::string>{"unminimize", "show", "focus"}));

    window->user_close();
    EXPECT_FALSE(ks::test::block_on(app->executor(), agent::open_agent(desktop)));
    ASSERT_TRUE(app->fake_window("agent"));
    // After the user closes it, a place already shown reopens at its root.
    EXPECT_EQ(app->fake_window("agent")->spec().url, "http://127.0.0.1:4000/");

    // A failed build is logged, counts as opened, and gives the full address back.
    app->fake_window("agent")->user_close();
    // The place is set back to not shown; the failed build keeps it so for the next open and shows
    // the user no message.
    desktop->agent.set(AgentPlace{url("http://127.0.0.1:4000/start?view=chat"), false});
    app->fail_next_build(ks::shell::Error{"no display"});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ks::test::block_on(app->executor(), agent::open_agent(desktop)));
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR ks_desktop::agent: the agent window did not open err=no display"), std::string::npos)
        << log;
    EXPECT_EQ(place(), "http://127.0.0.1:4000/start?view=chat");
    EXPECT_TRUE(app->messages().empty());
}

// With no place, open_agent refuses with reason agent-off and no detail, while the menu's
// show_agent_window shows an info message and opens no window.
TEST_F(Agent, WithoutAgentTheMenuTellsAndTheCommandRefuses) {
    auto refused = ks::test::block_on(app->executor(), agent::open_agent(desktop));
    ASSERT_TRUE(refused);
    EXPECT_EQ(ks::desktop::write_refused(refused->reason, refused->text).dump(),
              R"({"reason":"agent-off","detail":null})");
    ks::test::block_on(app->executor(), agent::show_agent_window(app));
    app->drain();
    ASSERT_EQ(app->messages().size(), 1u);
    EXPECT_EQ(app->messages()[0].title, "Kestrune");
    EXPECT_EQ(app->messages()[0].message, "The agent on this computer is not running yet. Try again in a moment.");
    EXPECT_EQ(app->messages()[0].kind, ks::shell::MessageKind::Info);
    EXPECT_FALSE(app->fake_window("agent"));
}

// A second start gives a new place; the open window is navigated once to its full address and the
// place is marked shown right away.
TEST_F(Agent, AnOpenWindowFollowsEachNewAgent) {
    start();
    ASSERT_TRUE(place());
    const auto first = *place();
    EXPECT_FALSE(ks::test::block_on(app->executor(), agent::open_agent(desktop)));
    auto window = app->fake_window("agent");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec().url, first);

    start();
    ASSERT_TRUE(place());
    EXPECT_NE(*place(), first + " shown");
    EXPECT_TRUE(place()->ends_with(" shown"));
    // The window was sent to the new agent's full address.
    ASSERT_EQ(window->navigations().size(), 1u);
    EXPECT_EQ(window->navigations()[0] + " shown", *place());
}

// A handler result of true loads the page in place: agent links load, organization links go to the
// main window, which is navigated and raised with unminimize and focus, other sites go to the app
// to open outside, and data links are dropped with a log line naming the scheme.
TEST_F(Agent, TheHandlersCarryOutTheVerdicts) {
    desktop->agent.set(AgentPlace{url("http://127.0.0.1:4000/start"), true});
    ASSERT_FALSE(ks::test::block_on(app->executor(), agent::open_agent(desktop)));
    auto window = app->fake_window("agent");
    ASSERT_TRUE(window);
    auto main = app->fake_window("main");

    EXPECT_TRUE(window->simulate_navigation("http://127.0.0.1:4000/other"));
    EXPECT_FALSE(window->simulate_navigation("https://cell.example/projects"));
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"https://cell.example/projects"});
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"unminimize", "focus"}));
    EXPECT_FALSE(window->simulate_navigation("https://elsewhere.example/x"));
    EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"https://elsewhere.example/x"});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(window->simulate_navigation("data:text/html,hi"));
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO ks_desktop::agent: the agent window was asked to go elsewhere; ignored scheme=data"),
              std::string::npos)
        << log;

    // New windows never open: a link of the agent loads in place, the others go where links go.
    window->simulate_new_window("http://127.0.0.1:4000/new");
    // New-window requests open no window: the agent link loads in the agent window, tel goes
    // outside, javascript is dropped silently; main and agent stay the only labels.
    window->simulate_new_window("tel:+4912");
    testing::internal::CaptureStderr();
    window->simulate_new_window("javascript:1");
    log = testing::internal::GetCapturedStderr();
    app->drain();
    EXPECT_EQ(log.find("ignored"), std::string::npos) << log;
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:4000/new"});
    EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{"https://elsewhere.example/x", "tel:+4912"}));
    EXPECT_EQ(app->window_labels().size(), 2u);

    // A frame or a script of the page never starts a phone or mail program on its own: not by
    // navigating, not by asking for a new window; and a refused new window logs nothing.
    EXPECT_FALSE(window->simulate_navigation(ks::shell::NavigationRequest{"mailto:a@b.example", std::nullopt, false}));
    testing::internal::CaptureStderr();
    for (const char* link : {"tel:+4912", "mailto:a@b.example"}) {
        const auto on_new_window = window->spec().on_new_window;
        app->run_on_main([&] { on_new_window(ks::shell::NewWindowRequest{link, false}); });
    }
    app->drain();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    // Still two outside links and one navigation, so none of these requests went anywhere.
    EXPECT_EQ(app->opened_urls().size(), 2u);
    EXPECT_EQ(window->navigations().size(), 1u);

    // With the harness gone, a loopback link is refused.
    desktop->agent.set(std::nullopt);
    // With no place the agent root is unknown, so a loopback link is refused rather than opened
    // outside.
    EXPECT_FALSE(window->simulate_navigation("http://localhost:5000/"));
    EXPECT_EQ(app->opened_urls().size(), 2u);
}

} // namespace
