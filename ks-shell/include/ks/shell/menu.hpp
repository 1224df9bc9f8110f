#pragma once
// The application menu: a menu bar of submenus with custom items, separators and the
// platform's Quit item.
#include <string>
#include <variant>
#include <vector>

namespace ks::shell {

// A custom item; choosing it sends a MenuEvent with its id.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct MenuSeparator {};

// The platform's predefined Quit item (its own label); it ends the application.
struct QuitItem {};

struct Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, QuitItem, Submenu>;

struct Submenu {
    std::string title;
    bool enabled = true;
    std::vector<MenuEntry> entries;
};

// The menu bar.
struct Menu {
    std::vector<Submenu> submenus;
};

struct MenuEvent {
    std::string id; // the chosen item's id, unchanged
};

} // namespace ks::shell
