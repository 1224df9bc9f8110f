#pragma once
// The open_agent command of the folders view.
//
// Opens the agent window or brings it forward (null); without that window and without an
// agent page it refuses "agent-off".
#include <ks/desktop/command_refusal.hpp>
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace ks::desktop::agent {

boost::asio::awaitable<std::optional<Refused>> open_agent(std::shared_ptr<Desktop> desktop);

} // namespace ks::desktop::agent
