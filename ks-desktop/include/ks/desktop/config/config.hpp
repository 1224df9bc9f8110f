#pragma once
// The application's build-time configuration: its identity, the security policy of its pages,
// the update-feed settings and the package facts. Every such value is defined here once; the
// rest of the program reads it from here and never from a file or the environment.
#include "ks/base/json.hpp"
#include "ks/desktop/config/pages.hpp"
#include "ks/desktop/update/semver.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ks::desktop::config {

inline constexpr std::string_view product_name = "Kestrune";
inline constexpr std::string_view executable_name = "Kestrune";

// Reverse-domain name. It names the application data folder, the credential-store schema and
// service, and the folder of the host mode's socket path: changing it loses kept sign-ins,
// settings and folder bindings of earlier builds.
inline constexpr std::string_view identifier = "app.kestrune.desktop";

// The version of the ks-desktop package: the running version for the updater.
inline constexpr std::string_view version = "0.1.0";
inline constexpr std::string_view package_name = "ks-desktop";
inline constexpr std::string_view description =
    "The Kestrune desktop app: an organization's cell in the system web view, signed in "
    "through the system browser";

// Opens the message of every refusal proof; the cell uses the same bytes.
inline constexpr std::string_view refusal_label = "kestrune-desktop-sign-in-refusal-v1";
static_assert(refusal_label.size() == 35);

// Sent on every request of the shared HTTP client: the product name and the version.
inline constexpr std::string_view user_agent = "Kestrune/0.1.0";

// Window, menu and dialog titles carry the product name.
inline constexpr std::string_view main_window_title = product_name;
inline constexpr std::string_view app_menu_title = product_name;
inline constexpr std::string_view agent_window_title = "Kestrune: agent on this computer";

// The policy of the app's pages: scripts, styles and images only from the page's own origin
// (images also from data: URLs), nothing inline. connect-src keeps the two command-bridge
// sources of the policy's original form; our bridge uses script messages and makes no
// connection, so its host is one that never resolves.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.kestrune.invalid";

// The update feed: one static document for every platform.
inline constexpr std::string_view update_endpoint = "https://updates.kestrune.app/feeds/desktop/latest.json";
// Base64 of the minisign public-key file (comment line and key line) whose secret half signs
// the releases. The secret half is kept by whoever publishes releases, never in this tree.
inline constexpr std::string_view update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjZERkRDNEIyRDEzNDQ2QgpSV1JyUkJNdFM5"
    "emZ0anNZMnhoYU5vTFh1Rk5BYWk3WThpRk90dnNldGRYUThtZm5rb3NaY3loTAo=";

static_assert(user_agent.size() == product_name.size() + 1 + version.size() && user_agent.starts_with(product_name) &&
                  user_agent[product_name.size()] == '/' && user_agent.ends_with(version),
              "the User-Agent is the product name and the version");
static_assert(update_pubkey.size() == 152);

// Plugin name to its settings. Only "updater" has settings.
using PluginSettings = std::map<std::string, ks::json::OrderedJson, std::less<>>;

struct AppConfig {
    std::string product_name;
    std::string executable_name;
    std::string identifier;
    std::string content_security_policy;
    // The folder the pages were embedded from; pages are never served from disk.
    std::string page_folder;
    PluginSettings plugins;
};

struct AppPackage {
    std::string name;
    update::semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The application context, built once at start-up and handed whole to the shell.
//
// Pages have no grant to any of the shell's own facilities (windows, dialogs, the updater, ...):
// the only calls a page can make are the commands of the command router, and only from the
// app-page origin. The shell enforces this on its command bridge; nothing here grants more.
struct Context {
    AppConfig config;
    AppPackage package;
    // PNG bytes of the default window icon, for every window that sets none of its own.
    std::optional<std::span<const unsigned char>> default_window_icon;
    std::shared_ptr<const pages::PageTable> pages;
};

// The `updater` settings as shipped: endpoints, pubkey, requireSignedVersion (in this order).
ks::json::OrderedJson updater_settings();

// Builds the context around the page table. Every value is a constant; a failure here (the
// version text not parsing) throws and is a failed start.
Context build_context(pages::PageTable pages);

// The 256 x 256 PNG of the app's mark, embedded at build time.
std::span<const unsigned char> window_icon_png() noexcept;

} // namespace ks::desktop::config
