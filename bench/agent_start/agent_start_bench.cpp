// How long the agent start takes from start_agent until the harness slot is filled, with the
// fake harness answering at once, beside the bare start of the same script: posix_spawnp,
// the token written, the output read up to the ready line. Prints the figures of each.
//
//   build/bin/bench_agent_start [rounds]
#include "block_on.hpp"
#include "fake_shell.hpp"
#include "harness_fixture.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/local/service.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Declared here so posix_spawnp hands the child this process's environment, which by then includes
// the KESTRUNE_HARNESS_DIR set in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The minimal program's way: spawn, write the token, read to the ready line, then end it.
double bare_start(const std::filesystem::path& folder) {
    int in[2], out[2];
    // O_CLOEXEC closes the original pipe ends in the child at exec; the dup2 copies on descriptors
    // 0 and 1 do not carry the flag, so the child keeps only its standard input and output.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The script path in argv is relative, so the child must start in the harness folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    char node[] = "node", script[] = "dist/desktop-main.js";
    char* argv[] = {node, script, nullptr};
    // The clock starts before the spawn, so the figure includes process creation and node's own
    // start.
    const auto begin = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ) != 0) std::abort();
    // The parent drops its copies of the child's ends: with out[1] closed here, a child that exits
    // early makes read return 0 instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    const std::string token = "bench-token\n";
    if (::write(in[1], token.data(), token.size()) != static_cast<ssize_t>(token.size())) std::abort();
    std::string seen;
    char buf[4096];
    // Reads can split the ready line across chunks, so the loop ends only once the marker and a
    // line feed after it have both arrived; the whole buffer is searched again after each read.
    while (seen.find("kestrune window: ") == std::string::npos ||
           seen.find('\n', seen.find("kestrune window: ")) == std::string::npos) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of output or a read error before the ready line aborts the whole benchmark rather
        // than recording a time.
        if (n <= 0) std::abort();
        seen.append(buf, static_cast<std::size_t>(n));
    }
    // Taken before the child is stopped and reaped, so its shutdown stays outside the figure.
    const double ms = Ms(Clock::now() - begin).count();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    return ms;
}

// Takes the vector by value and sorts the copy; for an even count the median shown is the upper
// middle, e.g. n=4 prints v[2].
void report(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s median %7.1f ms  min %7.1f ms  max %7.1f ms  (n=%zu)\n", name, v[v.size() / 2], v.front(),
                v.back(), v.size());
}

} // namespace

int main(int argc, char** argv) {
    // Defaults to 20 rounds.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    ks::test::HarnessFolder folder;
    ::setenv("KESTRUNE_HARNESS_DIR", folder.path().c_str(), 1);

    auto app = ks::test::FakeApp::create();
    app->set_data_dir(folder.path() / "data");
    auto client = ks::http::Client::create({std::string(ks::desktop::config::user_agent)}).value();
    auto service = ks::local::open_service(client, nullptr, folder.path() / "data" / "folders.json");
    auto desktop = std::make_shared<ks::desktop::Desktop>(
        app, client, *ks::url::Url::parse("https://cell.example/"), folder.path() / "data" / "settings.json", service,
        ks::local::api::Endpoint{*ks::url::Url::parse("http://127.0.0.1:9/"), "bench-token"},
        std::make_shared<ks::desktop::kept::System>(), 0);
    if (!app->manage(desktop)) std::abort();

    // Warm the page cache for node and the script once each way.
    (void)bare_start(folder.path());

    std::vector<double> agent, bare;
    for (int i = 0; i < rounds; ++i) {
        bare.push_back(bare_start(folder.path()));
        // Stop the previous harness outside the measured span.
        desktop->address.set(std::nullopt);
        // Blocks until this start_agent returns, so the stop finishes before the timed span below
        // begins.
        ks::test::block_on(app->executor(), ks::desktop::agent::start_agent(app));
        desktop->address.set(*ks::url::Url::parse("https://cell.example/"));
        const auto begin = Clock::now();
        // The timed span is one start_agent run to completion on the app's executor.
        ks::test::block_on(app->executor(), ks::desktop::agent::start_agent(app));
        agent.push_back(Ms(Clock::now() - begin).count());
        // An empty agent slot after the timed start means the start failed; the benchmark exits
        // with 1 and prints nothing.
        if (!desktop->agent.get()) {
            std::fprintf(stderr, "the agent did not start\n");
            return 1;
        }
    }
    // Clears the address and runs start_agent once more, as inside the loop, before the figures
    // are printed.
    desktop->address.set(std::nullopt);
    ks::test::block_on(app->executor(), ks::desktop::agent::start_agent(app));

    report("bare spawn, token, ready line", bare);
    report("start_agent to the slot filled", agent);
    // Both vectors are sorted again because report worked on copies; the medians follow report's
    // upper-middle rule, e.g. agent 120.0 ms and bare 95.0 ms print 25.0 ms.
    std::sort(agent.begin(), agent.end());
    std::sort(bare.begin(), bare.end());
    std::printf("added by the agent start (medians): %.1f ms\n", agent[agent.size() / 2] - bare[bare.size() / 2]);
    return 0;
}
