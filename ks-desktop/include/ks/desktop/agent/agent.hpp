#pragma once
// The agent on this computer: the agent start that finds and starts the harness and records
// its page (the agent place), the supervisor that restarts an ended harness with a growing
// back-off, and the main window's session for the local service.
//
// Every agent start runs under the harness slot's asynchronous lock, so starts never overlap:
// a later one stops the harness of the earlier. Each start advances the agent generation; a
// supervisor whose generation is no longer current ends without restarting.
//
// Waits (the ready line, the stop of a previous harness, the back-off) use the desktop's clock.
#include <ks/base/clock.hpp>
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/local/session_source.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ks::desktop::agent {

inline constexpr std::string_view log_target = "ks_desktop::agent";

// The label of the agent window.
inline constexpr std::string_view agent_label = "agent";

// How long a harness gets to end after its input closed before it is ended by force.
inline constexpr std::chrono::seconds stop_wait{10};
// How long a new harness gets for its ready line.
inline constexpr std::chrono::seconds ready_wait{120};
// A run at least this long resets the failure count.
inline constexpr std::chrono::seconds long_run{300};

// The task that (re)starts the agent for the current organization, with a failure count of 0.
// Setup and connect start it and do not wait for it.
boost::asio::awaitable<void> start_agent(AppHandle app);

// The agent start: stops the harness in the slot, finds and starts a new one for the current
// organization, records its place and starts its supervisor with `failures`. Every outcome is
// logged; nothing is retried here.
boost::asio::awaitable<void> start_agent_inner(AppHandle app, std::uint32_t failures);

// Replaces the agent place and steers an open agent window to a new place: the full address
// the first time the address is given to a window, its root after that. An empty place leaves
// the window where it is.
void follow_agent(const AppHandle& app, Desktop& desktop, std::optional<AgentPlace> place);

// The root of the agent's page address (see root_address); nothing while no agent runs.
std::optional<ks::url::Url> agent_address(const Desktop& desktop);
// The same URL with the path "/" and without query and fragment.
ks::url::Url root_address(ks::url::Url url);

// Waits for the harness to end; unless a newer start has begun, empties the agent place, waits
// the back-off and runs the agent start again with the next failure count.
boost::asio::awaitable<void> supervise_agent(AppHandle app, std::shared_ptr<Desktop> desktop, std::uint64_t generation,
                                             ks::async::WatchReceiver<bool> ended,
                                             ks::clock::Monotonic::time_point started, std::uint32_t failures);

// The back-off before restart number `count`: 5 s doubled `count` times (at most six), at most
// 300 s.
std::chrono::seconds backoff_delay(std::uint32_t count);

// Where a harness is: the node program and the harness folder.
struct HarnessLocation {
    std::filesystem::path node;
    std::filesystem::path harness;
};

// KESTRUNE_HARNESS_DIR (used unchecked) with KESTRUNE_NODE or "node"; else the harness shipped
// in the resource folder (sidecar/node/node and sidecar/harness with dist/desktop-main.js),
// when both are there. Nothing when neither applies.
std::optional<HarnessLocation> find_harness(const std::optional<std::filesystem::path>& resources);

// The value of the main window's session cookie for the current organization, read afresh
// from the window's cookie store; nothing when there is no main window, no organization, the
// read fails or no cookie of that name exists. An empty value is an empty text.
boost::asio::awaitable<std::optional<std::string>> main_window_session(std::shared_ptr<Desktop> desktop);

// The same, but only while `origin` is still the current organization: a caller holding an
// older organization never receives the session of the one connected since.
boost::asio::awaitable<std::optional<std::string>> main_window_session_for(std::shared_ptr<Desktop> desktop,
                                                                           ks::url::Url origin);

// The session source the local service asks: it looks the shared desktop up when called.
class WindowSession final : public ks::local::SessionSource {
public:
    explicit WindowSession(AppHandle app) : app_(std::move(app)) {}
    boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url& origin) override;

private:
    AppHandle app_;
};

} // namespace ks::desktop::agent
