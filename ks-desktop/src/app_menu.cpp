// The app menu and its handler.
#include <ks/base/async.hpp>
#include <ks/desktop/agent/agent_window.hpp>
#include <ks/desktop/app_menu.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/main_window.hpp>

#include <string>
#include <utility>

namespace ks::desktop {

// One submenu holds three items, whose ids on_menu_event matches, then a separator and the quit
// item; the reserve matches these five entries.
ks::shell::Menu app_menu() {
    using ks::shell::MenuItem;
    ks::shell::Menu menu;
    auto& submenu = menu.submenus.emplace_back();
    submenu.title = std::string(config::app_menu_title);
    submenu.enabled = true;
    auto& entries = submenu.entries;
    entries.reserve(5);
    // Braces: clang 14, which builds the fuzz targets, cannot make an aggregate from parentheses.
    entries.emplace_back(MenuItem{std::string(menu_switch_organization), "Switch Organization\u2026"});
    entries.emplace_back(MenuItem{std::string(menu_project_folders), "Project Folders\u2026"});
    entries.emplace_back(MenuItem{std::string(menu_agent_window), "Agent on This Computer\u2026"});
    entries.emplace_back(std::in_place_type<ks::shell::MenuSeparator>);
    entries.emplace_back(std::in_place_type<ks::shell::QuitItem>);
    return menu;
}

// The first two items load the connect and folders pages in the main window. The agent item runs
// show_agent_window as a spawned coroutine, so this handler returns at once. Unknown ids are
// ignored.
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
