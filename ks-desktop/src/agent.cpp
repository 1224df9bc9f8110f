// The agent start, the agent-window task and the main window's session.
#include <ks/desktop/agent.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/shell/async.hpp>

#include <boost/asio/use_awaitable.hpp>

namespace ks::desktop::agent {
namespace {

boost::asio::awaitable<std::optional<std::string>> read_session(std::shared_ptr<Desktop> desktop,
                                                                std::optional<ks::url::Url> expected) {
    auto window = desktop->app->window(main_label);
    if (!window) co_return std::nullopt;
    // Read once: the cookie name and the URL of the read come from this one reading.
    auto address = organization_address(*desktop);
    if (!address) co_return std::nullopt;
    if (expected && !ks::url::same_origin(*expected, *address)) co_return std::nullopt;
    const std::string name = session_cookie_name(*address);
    auto cookies = co_await ks::shell::async_cookies(window, address->href(), boost::asio::use_awaitable);
    if (!cookies) co_return std::nullopt;
    for (const auto& cookie : *cookies)
        if (cookie.name == name) co_return cookie.value;
    co_return std::nullopt;
}

} // namespace

boost::asio::awaitable<void> start_agent(AppHandle app) {
    auto desktop = app->state<Desktop>();
    auto slot = co_await desktop->harness_mutex.lock();
    desktop->agent_generation.fetch_add(1);
    // No harness can be running yet, and starting one is not built: the slot stays empty.
}

boost::asio::awaitable<void> show_agent_window(AppHandle app) {
    auto desktop = app->state<Desktop>();
    if (!agent_address(*desktop)) {
        (void)app->show_message({"Kestrune", "The agent on this computer is not running yet. Try again in a moment.",
                                 ks::shell::MessageKind::Info});
    }
    // With a page address the agent window would open on it; nothing records one yet.
    co_return;
}

std::string session_cookie_name(const ks::url::Url& address) {
    return address.scheme() == "https" ? "__Host-ks_session" : "ks_session";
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
