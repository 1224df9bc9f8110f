#pragma once
// The app menu and its handler.
#include <ks/shell/app.hpp>

#include <string_view>

namespace ks::desktop {

// The app menu's item ids.
inline constexpr std::string_view menu_switch_organization = "switch-organization";
inline constexpr std::string_view menu_project_folders = "project-folders";
inline constexpr std::string_view menu_agent_window = "agent-window";

// The app menu: submenu "Kestrune" with the three items, a separator and Quit.
ks::shell::Menu app_menu();

// The app menu's handler (main thread): the action of the item with this id.
void on_menu_event(const ks::shell::AppHandle& app, std::string_view item_id);

} // namespace ks::desktop
