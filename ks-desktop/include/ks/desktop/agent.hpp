#pragma once
// The agent on this computer, as far as the desktop frame reaches it: the agent start, the
// agent window task of the app menu, and the main window's session for the local service.
//
// Finding, starting and watching the harness and the agent window are not built yet:
// `start_agent` takes the harness slot, counts the start and ends; `show_agent_window` can
// only tell the user that the agent is not running.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/local/session_source.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ks::desktop::agent {

// The task that (re)starts the agent for the current organization. Nobody waits for it.
boost::asio::awaitable<void> start_agent(AppHandle app);

// The task of the app menu's "agent-window" item.
boost::asio::awaitable<void> show_agent_window(AppHandle app);

// The session cookie's name for an organization address: "__Host-ks_session" when its scheme
// is exactly https, else "ks_session".
std::string session_cookie_name(const ks::url::Url& address);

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
