/*
 * Opens the agent window for a command; when no agent place is known, the command is refused with
 * AgentOff.
 */
#include "ks/desktop/agent/agent_commands.hpp"

#include "ks/desktop/agent/agent_window.hpp"

namespace ks::desktop::agent {

boost::asio::awaitable<std::optional<Refused>> open_agent(std::shared_ptr<Desktop> desktop) {
    auto opened = co_await open_agent_window(desktop->app);
    if (!opened) co_return Refused::command(Reason::AgentOff);
    co_return std::nullopt;
}

} // namespace ks::desktop::agent
