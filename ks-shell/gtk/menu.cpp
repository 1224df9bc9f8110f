// The app menu as a GMenu menu bar; each custom item gets an application action of its own.
#include "internal.hpp"

namespace ks::shell::gtk {

namespace {

// The names counter runs across every submenu of one install, so action names ("ks-menu-0",
// "ks-menu-1", ...) stay unique. The collected names are returned so the next install can remove
// exactly these actions.
struct Builder {
    GActionMap* actions;
    std::function<void(std::string)> on_item;
    std::vector<std::string> names;

    // GMenu labels take '_' as a mnemonic mark; double it to show it as written.
    static std::string label_text(const std::string& text) {
        // For example, "Save_As" becomes "Save__As".
        std::string out;
        for (char c : text) {
            if (c == '_') out += '_';
            out += c;
        }
        return out;
    }

    // Items collect in a section that flush() closes at each separator and at the end. flush()
    // adds only non-empty sections, so a leading separator or repeated separators add nothing. A
    // false enabled disables every item below, submenus included.
    GObjectPtr<GMenu> build(const std::vector<MenuEntry>& entries, bool enabled) {
        GObjectPtr<GMenu> menu(g_menu_new());
        GObjectPtr<GMenu> section(g_menu_new());
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
                section.reset(g_menu_new());
            }
        };
        for (const auto& entry : entries) {
            if (auto* item = std::get_if<MenuItem>(&entry)) {
                // Built from the number of names so far, so the first custom item gets
                // "ks-menu-0".
                std::string name = "ks-menu-" + std::to_string(names.size());
                const GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
                g_simple_action_set_enabled(action.get(), enabled && item->enabled);
                // Copies of the item id and on_item live on the heap. The closure's destroy notify
                // frees them when the handler is disconnected.
                auto* callback = new std::function<void()>([on_item = on_item, id = item->id] { on_item(id); });
                g_signal_connect_data(
                    action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                        from_c("menu item", [&] { (*static_cast<std::function<void()>*>(data))(); });
                    }),
                    callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                    GConnectFlags(0));
                // The action map takes its own reference; the GObjectPtr drops this one at the end
                // of the iteration.
                g_action_map_add_action(actions, G_ACTION(action.get()));
                names.push_back(name);
                std::string detailed = "app." + name;
                g_menu_append(section.get(), label_text(item->text).c_str(), detailed.c_str());
            } else if (std::holds_alternative<MenuSeparator>(entry)) {
                flush();
            } else if (std::holds_alternative<QuitItem>(entry)) {
                // This entry uses the shared "quit" action from install_menu. It is not in names,
                // so it survives a reinstall.
                g_menu_append(section.get(), "_Quit", "app.quit");
            } else if (auto* sub = std::get_if<Submenu>(&entry)) {
                // The recursion shares the names counter and the action map, and a disabled parent
                // passes its state down.
                const auto child = build(sub->entries, enabled && sub->enabled);
                g_menu_append_submenu(section.get(), label_text(sub->title).c_str(), G_MENU_MODEL(child.get()));
            }
        }
        flush();
        return menu;
    }
};

} // namespace

// Order matters: the old menu's actions are removed before the new ones are numbered from zero.
// Otherwise the new names would clash with the old ones.
Result<std::vector<std::string>> install_menu(GtkApplication* app, const Menu& menu,
                                              const std::vector<std::string>& old_actions,
                                              std::function<void(std::string)> on_item) {
    if (!app) return Error("the application is not built");
    GActionMap* actions = G_ACTION_MAP(app);
    for (const auto& name : old_actions) g_action_map_remove_action(actions, name.c_str());
    // The lookup keeps "quit" to one action across repeated installs.
    if (!g_action_map_lookup_action(actions, "quit")) {
        const GObjectPtr<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
        g_signal_connect(quit.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             g_application_quit(G_APPLICATION(data));
                         }),
                         app);
        g_action_map_add_action(actions, G_ACTION(quit.get()));
    }
    Builder builder{actions, std::move(on_item), {}};
    const GObjectPtr<GMenu> bar(g_menu_new());
    for (const auto& sub : menu.submenus) {
        const auto child = builder.build(sub.entries, sub.enabled);
        g_menu_append_submenu(bar.get(), Builder::label_text(sub.title).c_str(), G_MENU_MODEL(child.get()));
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get())); // releases the menu set before
    return std::move(builder.names);
}

} // namespace ks::shell::gtk
