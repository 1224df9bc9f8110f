// The agent start, its supervisor and the main window's session.
#include <ks/desktop/agent/agent.hpp>

#include <ks/base/log.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/local/sidecar.hpp>
#include <ks/shell/async.hpp>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

namespace ks::desktop::agent {
namespace {

// Looks up the main window, reads the organization address once, and asks the shell for the
// cookies of that address. It returns the value of the first cookie whose name is the session
// cookie name for that address. A missing window, a missing address, a different origin, a failed
// cookie read or no matching cookie each give nullopt.
boost::asio::awaitable<std::optional<std::string>> read_session(std::shared_ptr<Desktop> desktop,
                                                                std::optional<ks::url::Url> expected) {
    auto window = desktop->app->window(main_label);
    if (!window) co_return std::nullopt;
    // Read once: the cookie name and the URL of the read come from this one reading.
    auto address = organization_address(*desktop);
    if (!address) co_return std::nullopt;
    // When an expected origin is passed, a caller that began with one organization never gets the
    // session of another organization selected since.
    if (expected && !ks::url::same_origin(*expected, *address)) co_return std::nullopt;
    const std::string name = sign_in::session_cookie_name(*address);
    auto cookies = co_await ks::shell::async_cookies(window, address->href(), boost::asio::use_awaitable);
    if (!cookies) co_return std::nullopt;
    for (const auto& cookie : *cookies)
        if (cookie.name == name) co_return cookie.value;
    co_return std::nullopt;
}

} // namespace

// KESTRUNE_HARNESS_DIR wins over the shipped copy and is not checked on disk; KESTRUNE_NODE names
// node, else plain "node" is used. Without the variable, the copy under resources/sidecar is used
// only when its node binary and dist/desktop-main.js are both regular files.
std::optional<HarnessLocation> find_harness(const std::optional<std::filesystem::path>& resources) {
    if (const char* dir = std::getenv("KESTRUNE_HARNESS_DIR")) {
        const char* node = std::getenv("KESTRUNE_NODE");
        return HarnessLocation{node ? std::filesystem::path(node) : std::filesystem::path("node"),
                               std::filesystem::path(dir)};
    }
    if (!resources) return std::nullopt;
    const auto sidecar = *resources / "sidecar";
    HarnessLocation shipped{sidecar / "node" / "node", sidecar / "harness"};
    std::error_code ec;
    // The error_code overload does not throw, so an unreadable path counts as missing.
    if (!std::filesystem::is_regular_file(shipped.node, ec)) return std::nullopt;
    if (!std::filesystem::is_regular_file(shipped.harness / "dist" / "desktop-main.js", ec)) return std::nullopt;
    return shipped;
}

// Doubling from 5 s: count 0 gives 5 s, 1 gives 10 s, 3 gives 40 s, 5 gives 160 s, and 6 gives 320
// s, capped to 300 s. Counts above 6 are clamped to shift 6, so the shift cannot overflow.
std::chrono::seconds backoff_delay(std::uint32_t count) {
    const auto shift = std::min<std::uint32_t>(count, 6);
    return std::min(std::chrono::seconds(5LL << shift), std::chrono::seconds(300));
}

boost::asio::awaitable<void> start_agent(AppHandle app) {
    co_await start_agent_inner(std::move(app), 0);
}

boost::asio::awaitable<void> start_agent_inner(AppHandle app, std::uint32_t failures) {
    auto desktop = app->state<Desktop>();
    auto clock = desktop->clock;
    auto slot = co_await desktop->harness_mutex.lock();
    // Each start takes a new generation under the harness mutex. A supervisor of an older run
    // compares against it and gives up, so only the latest run restarts the agent.
    const std::uint64_t generation = desktop->agent_generation.fetch_add(1) + 1;

    // The old harness is taken out of the shared state, and the agent window is told the agent is
    // gone before the harness is stopped.
    if (auto previous = std::exchange(desktop->harness, std::nullopt)) {
        follow_agent(app, *desktop, std::nullopt);
        co_await ks::local::sidecar::stop_harness(std::move(*previous), stop_wait, *clock);
    }

    const auto address = organization_address(*desktop);
    // Without an organization there is nothing to point the agent at; the previous harness has
    // already been stopped.
    if (!address) co_return;

    std::optional<std::filesystem::path> resources;
    if (auto dir = app->resource_dir()) resources = *dir;
    auto location = find_harness(resources);
    if (!location) {
        KS_INFO(log_target, "no harness (none carried, no KESTRUNE_HARNESS_DIR): no agent here");
        co_return;
    }
    auto data = app->data_dir();
    if (!data) {
        KS_ERROR(log_target, "no data folder: no agent", {"err", data.error().message()});
        co_return;
    }

    ks::local::sidecar::Spec spec{.node = std::move(location->node),
                                  .harness = std::move(location->harness),
                                  .home = *data / "agent",
                                  .gateway = *address,
                                  .api = desktop->endpoint.url,
                                  .token = desktop->endpoint.token,
                                  .ready = ready_wait};
    auto started = co_await ks::local::sidecar::start_harness(std::move(spec), clock);
    if (!started) {
        KS_ERROR(log_target, "the agent did not start", {"err", started.error().message()});
        co_return;
    }

    KS_INFO(log_target, "the agent runs", {"origin", address->href()});
    // Records the new place as not yet shown; if the agent window is open, it goes to the full
    // address now.
    follow_agent(app, *desktop, AgentPlace{started->address, false});
    // The ended receiver is copied out before the result is moved into the shared state, because
    // the supervisor needs it.
    auto ended = started->ended;
    desktop->harness = std::move(*started);
    // The run starts as the slot is released; read just before, so that whoever gets the slot
    // next never sees the clock earlier than the start of this run.
    const auto run_start = clock->now();
    slot.unlock();
    // The supervisor carries the generation and the failure count, so a restart it makes continues
    // the backoff.
    ks::async::spawn(app->executor(), supervise_agent(app, desktop, generation, std::move(ended), run_start, failures),
                     "supervise_agent");
}

// Stores the place under the agent lock. If the agent window is open, the first visit goes to the
// full address and later ones go to its root, and shown is set. Navigation happens after the lock
// is left. Passing nullopt clears the place and navigates nowhere.
void follow_agent(const AppHandle& app, Desktop& desktop, std::optional<AgentPlace> place) {
    std::optional<ks::url::Url> target;
    desktop.agent.with([&](std::optional<AgentPlace>& current) {
        current = std::move(place);
        if (current && app->window(agent_label)) {
            const bool shown = current->shown;
            current->shown = true;
            target = shown ? root_address(current->address) : current->address;
        }
    });
    if (!target) return;
    if (auto window = app->window(agent_label)) {
        if (auto done = window->navigate(target->href()); !done)
            KS_ERROR(log_target, "the agent window did not follow the agent", {"err", done.error().message()});
    }
}

std::optional<ks::url::Url> agent_address(const Desktop& desktop) {
    auto place = desktop.agent.get();
    if (!place) return std::nullopt;
    return root_address(std::move(place->address));
}

// Keeps scheme, host and port, and drops the path, query and fragment.
ks::url::Url root_address(ks::url::Url url) {
    url.set_path("/");
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    return url;
}

boost::asio::awaitable<void> supervise_agent(AppHandle app, std::shared_ptr<Desktop> desktop, std::uint64_t generation,
                                             ks::async::WatchReceiver<bool> ended,
                                             ks::clock::Monotonic::time_point started, std::uint32_t failures) {
    co_await ks::local::sidecar::wait_ended(std::move(ended));
    // A newer start changed the generation: that run owns restarts, so this supervisor stops.
    if (desktop->agent_generation.load() != generation) co_return;
    follow_agent(app, *desktop, std::nullopt);

    auto clock = desktop->clock;
    const auto now = clock->now();
    // The now >= started check avoids subtracting from an earlier clock reading. A run of at least
    // long_run resets the count to 0. Otherwise the count grows by one and is held at the uint32
    // maximum instead of wrapping. For example, failures 2 and a short run give count 3 and a 40 s
    // delay.
    const bool long_run_ended = now >= started && now - started >= long_run;
    const std::uint32_t count =
        long_run_ended ? 0 : (failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1);
    const auto delay = backoff_delay(count);
    KS_ERROR(log_target, "the agent stopped; it starts again", {"delay", fmt::format("{}s", delay.count())});
    co_await clock->sleep(delay);
    // Checked again after the sleep, since a start during the delay makes this restart stale.
    if (desktop->agent_generation.load() != generation) co_return;
    co_await start_agent_inner(std::move(app), count);
}

boost::asio::awaitable<std::optional<std::string>> main_window_session(std::shared_ptr<Desktop> desktop) {
    return read_session(std::move(desktop), std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> main_window_session_for(std::shared_ptr<Desktop> desktop,
                                                                           ks::url::Url origin) {
    return read_session(std::move(desktop), std::move(origin));
}

boost::asio::awaitable<std::optional<std::string>> WindowSession::session(const ks::url::Url& origin) {
    auto desktop = app_->try_state<Desktop>();
    if (!desktop) co_return std::nullopt;
    co_return co_await main_window_session_for(std::move(desktop), origin);
}

} // namespace ks::desktop::agent
