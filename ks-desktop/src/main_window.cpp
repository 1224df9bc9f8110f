// Steering the main window, and the app menu's handler.
#include <ks/base/log.hpp>
#include <ks/desktop/agent/agent_window.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/shell/pages.hpp>

#include <string>

namespace ks::desktop {

ks::url::Url page_url() {
    // The constant always parses.
    return *ks::url::Url::parse(std::string(ks::shell::app_origin) + "/index.html");
}

ks::url::Url page_url(std::string_view view) {
    auto url = page_url();
    url.append_query_pair("view", view);
    return url;
}

ks::url::Url attempt_page_url(std::string_view view, std::uint64_t attempt) {
    auto url = page_url(view);
    url.append_query_pair("attempt", std::to_string(attempt));
    return url;
}

void navigate_main(Desktop& desktop, const ks::url::Url& url) {
    desktop.navigations.fetch_add(1, std::memory_order_seq_cst);
    auto window = desktop.app ? desktop.app->window(main_label) : nullptr;
    if (!window) return;
    if (auto done = window->navigate(url.href()); !done)
        KS_ERROR("ks_desktop", "the window did not navigate", {"err", done.error().message()}, {"url", url.href()});
}

void bring_main_forward(const AppHandle& app) {
    auto window = app ? app->window(main_label) : nullptr;
    if (!window) return;
    // These fail only when the window closed meanwhile; then there is nothing to bring forward.
    (void)window->unminimize();
    (void)window->focus();
}

std::optional<ks::url::Url> organization_address(const Desktop& desktop) {
    return desktop.address.get();
}

std::optional<ks::url::Url> agent_address(const Desktop& desktop) {
    auto place = desktop.agent.get();
    if (!place) return std::nullopt;
    return root_address(std::move(place->address));
}

ks::url::Url root_address(ks::url::Url url) {
    url.set_path("/");
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    return url;
}

void show_start_page(Desktop& desktop) {
    if (auto address = organization_address(desktop)) {
        if (auto sign_in = address->join("/sign-in")) {
            navigate_main(desktop, *sign_in);
            return;
        }
    }
    navigate_main(desktop, page_url("connect"));
}

void on_menu_event(const AppHandle& app, std::string_view item_id) {
    auto desktop = app->state<Desktop>();
    if (item_id == menu_switch_organization) {
        navigate_main(*desktop, page_url("connect"));
    } else if (item_id == menu_project_folders) {
        navigate_main(*desktop, page_url("folders"));
    } else if (item_id == menu_agent_window) {
        ks::async::spawn(app->executor(), agent::show_agent_window(app), "show_agent_window");
    }
}

} // namespace ks::desktop
