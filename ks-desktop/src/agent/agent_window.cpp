// The agent window: opening it, and where its links go.
#include <ks/desktop/agent/agent_window.hpp>

#include <ks/base/log.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/browser.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/downloads.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/shell/async.hpp>

#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace ks::desktop::agent {

// Web links on the agent origin stay. When no agent address is known, loopback hosts are refused.
// Links to the organization go to the main window, and other web links go outside. Because the
// checks run in order, a link whose origin is both the agent's and the organization's stays. Blob
// links stay only on the agent origin, and about links only for blank and srcdoc. Tel and mailto
// go outside; any other scheme is refused.
LinkClass agent_link_policy(const ks::url::Url& url, const std::optional<ks::url::Url>& agent,
                            const std::optional<ks::url::Url>& organization) {
    const auto scheme = url.scheme();
    if (scheme == "http" || scheme == "https") {
        if (agent && ks::url::same_origin(url, *agent)) return LinkClass::Stay;
        if (!agent && ks::url::is_loopback_host(url)) return LinkClass::Refuse;
        if (organization && ks::url::same_origin(url, *organization)) return LinkClass::MainWindow;
        return LinkClass::Outside;
    }
    if (scheme == "blob") return agent && ks::url::same_origin(url, *agent) ? LinkClass::Stay : LinkClass::Refuse;
    if (scheme == "about") return url.path() == "blank" || url.path() == "srcdoc" ? LinkClass::Stay : LinkClass::Refuse;
    if (scheme == "tel" || scheme == "mailto") return LinkClass::Outside;
    return LinkClass::Refuse;
}

namespace {

// Links that start another program (phone, mail) rather than a web page.
bool is_program_link(const ks::url::Url& url) {
    return url.scheme() == "tel" || url.scheme() == "mailto";
}

void open_outside(const AppHandle& app, const ks::url::Url& url) {
    if (auto opened = open_in_browser(*app, url.href()); !opened)
        KS_WARN(log_target, "the system did not open a link", {"err", opened.error()}, {"url", url.href()});
}

} // namespace

// Only Stay lets the agent window navigate; every other class cancels it, and MainWindow or
// Outside act elsewhere. Both addresses are read on each request, so a restarted agent or a
// switched organization takes effect at once.
ks::shell::NavigationHandler agent_window_navigation(std::shared_ptr<Desktop> desktop) {
    return [desktop = std::move(desktop)](const ks::shell::NavigationRequest& request) {
        auto url = ks::url::Url::parse(request.url);
        if (!url) {
            KS_INFO(log_target, "the agent window was asked to go elsewhere; ignored", {"scheme", ""});
            return false;
        }
        const auto agent = agent_address(*desktop);
        const auto organization = organization_address(*desktop);
        switch (agent_link_policy(*url, agent, organization)) {
        case LinkClass::Stay: return true;
        case LinkClass::MainWindow:
            navigate_main(*desktop, *url);
            bring_main_forward(desktop->app);
            return false;
        case LinkClass::Outside:
            // A frame or a script never starts an outside program on its own.
            if (is_program_link(*url) && !request.user_gesture && request.main_frame != true) {
                KS_INFO(log_target, "the agent window was asked to go elsewhere; ignored", {"scheme", url->scheme()});
                return false;
            }
            open_outside(desktop->app, *url);
            return false;
        case LinkClass::Refuse:
            KS_INFO(log_target, "the agent window was asked to go elsewhere; ignored", {"scheme", url->scheme()});
            return false;
        }
        return false;
    };
}

// New-window requests never open a window. A Stay web link loads in the agent window itself, and
// blob or about links that would stay are dropped. MainWindow and Outside act as in navigation,
// except that a program link here needs a user gesture.
ks::shell::NewWindowHandler agent_window_new_window(AppHandle app, std::shared_ptr<Desktop> desktop) {
    return [app = std::move(app), desktop = std::move(desktop)](const ks::shell::NewWindowRequest& request) {
        auto url = ks::url::Url::parse(request.url);
        if (!url) return;
        const auto agent = agent_address(*desktop);
        const auto organization = organization_address(*desktop);
        switch (agent_link_policy(*url, agent, organization)) {
        case LinkClass::Stay:
            if (url->scheme() == "http" || url->scheme() == "https") {
                // A parsed URL always navigates; only a window closed meanwhile fails, and then nothing is left to do.
                if (auto window = app->window(agent_label)) (void)window->navigate(url->href());
            }
            return;
        case LinkClass::MainWindow:
            navigate_main(*desktop, *url);
            bring_main_forward(app);
            return;
        case LinkClass::Outside:
            if (is_program_link(*url) && !request.user_gesture) return;
            open_outside(app, *url);
            return;
        case LinkClass::Refuse: return;
        }
    };
}

// An open agent window is only brought forward. Otherwise the window is built on the main thread
// at the recorded agent place: the full address the first time, the root after that. NoAgent is
// returned only when no place is recorded.
boost::asio::awaitable<ks::Result<void, NoAgent>> open_agent_window(AppHandle app) {
    if (auto window = app->window(agent_label)) {
        // These fail only when the window closed meanwhile; then there is nothing to bring forward.
        (void)window->unminimize();
        (void)window->show();
        (void)window->focus();
        co_return ks::Result<void, NoAgent>{};
    }
    auto desktop = app->state<Desktop>();

    std::optional<ks::url::Url> target;
    desktop->agent.with([&](std::optional<AgentPlace>& place) {
        if (!place) return;
        const bool shown = place->shown;
        place->shown = true;
        // Shown is set before the build, so a second caller opens the root; it is reset below if
        // the build fails.
        target = shown ? root_address(place->address) : place->address;
    });
    if (!target) co_return NoAgent{};

    ks::shell::WindowSpec spec;
    spec.label = std::string(agent_label);
    spec.url = target->href();
    spec.title = std::string(config::agent_window_title);
    spec.inner_size = {960, 800};
    spec.min_inner_size = ks::shell::Size{600, 480};
    spec.on_navigation = agent_window_navigation(desktop);
    spec.on_new_window = agent_window_new_window(app, desktop);
    auto downloads = app->downloads_dir();
    spec.on_download = on_download(downloads ? std::optional(*downloads) : std::nullopt);

    // The build's error text, if any; a post that failed is an error as well.
    auto build = [app, spec = std::move(spec)]() mutable -> std::optional<std::string> {
        auto window = app->build_window(std::move(spec));
        if (!window) return window.error().message();
        return std::nullopt;
    };
    auto built = co_await ks::shell::async_on_main(*app, std::move(build), boost::asio::use_awaitable);
    // Either a failed post to the main thread or a failed build gives the error text.
    const std::optional<std::string> failure = built ? *built : std::optional(built.error().message());
    if (failure) {
        KS_ERROR(log_target, "the agent window did not open", {"err", *failure});
        desktop->agent.with([&](std::optional<AgentPlace>& place) {
            // Shown is reset only while the place still holds the same address, so a newer agent
            // recorded meanwhile is left alone.
            if (place && place->address.href() == target->href()) place->shown = false;
        });
    }
    co_return ks::Result<void, NoAgent>{};
}

boost::asio::awaitable<void> show_agent_window(AppHandle app) {
    auto opened = co_await open_agent_window(app);
    // A failure here means NoAgent: no agent place is recorded yet.
    if (!opened) {
        ks::shell::MessageBox box{"Kestrune", "The agent on this computer is not running yet. Try again in a moment.",
                                  ks::shell::MessageKind::Info};
        (void)app->show_message(std::move(box)); // fails only when the app is ending and nobody would see it
    }
}

} // namespace ks::desktop::agent
