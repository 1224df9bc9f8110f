#pragma once
// The agent window: the agent's own page in a second window labelled "agent", opened from the
// app menu or the folders view, and the policy for every link inside it.
//
// The window has no command bridge and no initialization script. Links to the agent's origin
// stay in it, links to the organization go to the main window, web, phone and mail links go to
// the system, and everything else is refused; it never opens a window of its own.
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/shell/window.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace ks::desktop::agent {

enum class LinkClass {
    Stay,       // the link opens in the agent window
    MainWindow, // the link goes to the main window
    Outside,    // the link goes to the system's handler
    Refuse,     // nothing opens
};

// Where a link of the agent window goes, given the agent's root (none while no agent runs) and
// the organization address.
LinkClass agent_link_policy(const ks::url::Url& url, const std::optional<ks::url::Url>& agent,
                            const std::optional<ks::url::Url>& organization);

// The window's navigation handler (GTK thread): true lets the navigation go on.
ks::shell::NavigationHandler agent_window_navigation(std::shared_ptr<Desktop> desktop);
// The window's new-window handler (GTK thread): the new window is always denied; a link of the
// agent's origin loads in the agent window instead.
ks::shell::NewWindowHandler agent_window_new_window(AppHandle app, std::shared_ptr<Desktop> desktop);

// No agent window exists and no agent page is known.
struct NoAgent {};

// Brings an existing agent window forward, or builds one on the agent's page (the full address
// the first time, its root after that). A failed build is logged and counts as success.
// Runs on the runtime.
[[nodiscard]] boost::asio::awaitable<ks::Result<void, NoAgent>> open_agent_window(AppHandle app);

// The app menu's task for "agent-window": the agent window, or a message that the agent does
// not run yet.
boost::asio::awaitable<void> show_agent_window(AppHandle app);

} // namespace ks::desktop::agent
