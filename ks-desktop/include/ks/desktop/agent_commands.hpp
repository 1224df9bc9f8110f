#pragma once
// The open_agent command of the folders view.
//
// An agent window that exists is shown, un-minimized and focused (null). Opening the agent
// window on the agent's page is not built yet, so without that window the command refuses
// "agent-off", as it does while the agent has no page.
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/refused.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace ks::desktop::agent {

// The label of the agent window.
inline constexpr std::string_view agent_label = "agent";

boost::asio::awaitable<std::optional<Refused>> open_agent(std::shared_ptr<Desktop> desktop);

} // namespace ks::desktop::agent
