/*
 * Brings an open agent window forward for a command; with no such window it refuses with AgentOff
 * and never opens one.
 */
#include "ks/desktop/agent_commands.hpp"

namespace ks::desktop::agent {

boost::asio::awaitable<std::optional<Refused>> open_agent(std::shared_ptr<Desktop> desktop) {
    if (auto window = desktop->app->window(agent_label)) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->focus();
        co_return std::nullopt;
    }
    co_return Refused::command(Reason::AgentOff);
}

} // namespace ks::desktop::agent
