/*
 * Assembles the app's runtime Context from compile-time constants: names, identifier, content
 * security policy, updater plugin settings, the page table, the default window icon and the parsed
 * package version. build_context is the entry point, and updater_settings and window_icon_png feed
 * it, the icon coming from the generated embedded data.
 */
#include "ks/desktop/config/config.hpp"

#include "embedded.hpp"
#include "ks/base/log.hpp"

#include <stdexcept>
#include <utility>

namespace ks::desktop::config {

// The build stops at compile time unless description holds exactly 109 characters.
static_assert(description.size() == 109);

ks::json::OrderedJson updater_settings() {
#ifdef KS_TEST_UPDATER_SETTINGS_FILE
    // A second build of the executable for the end-to-end test of the update, configured with
    // a feed on this machine and a test key; the shipped build never defines it.
    return ks::json::OrderedJson::parse(
#include KS_TEST_UPDATER_SETTINGS_FILE
    );
#else
    ks::json::OrderedJson updater = ks::json::OrderedJson::object();
    // A single endpoint, wrapped in an array.
    updater["endpoints"] = ks::json::OrderedJson::array({std::string(update_endpoint)});
    updater["pubkey"] = std::string(update_pubkey);
    // Updates are accepted only when their version is signed with update_pubkey.
    updater["requireSignedVersion"] = true;
    return updater;
#endif
}

std::span<const unsigned char> window_icon_png() noexcept {
    return ks::desktop::embedded::window_icon_png();
}

Context build_context(pages::PageTable pages) {
    Context context;

    context.config.product_name = std::string(product_name);
    context.config.executable_name = std::string(executable_name);
    context.config.identifier = std::string(identifier);
    context.config.content_security_policy = std::string(content_security_policy);
    context.config.page_folder = "ui";
    context.config.plugins.emplace("updater", updater_settings());

    // The table is moved into a shared, immutable object that page servers can hold without
    // copying it.
    context.pages = std::make_shared<const pages::PageTable>(std::move(pages));

    // An empty icon span leaves default_window_icon unset and only logs a warning.
    if (const auto icon = window_icon_png(); !icon.empty())
        context.default_window_icon = icon;
    else
        KS_WARN("ks_desktop", "no default window icon");

    auto parsed = update::semver::parse(version);
    // A version that does not parse throws, so build_context never returns a context without a
    // package version.
    if (!parsed) throw std::logic_error("the package version does not parse");
    context.package = AppPackage{
        .name = std::string(product_name),
        .version = std::move(*parsed),
        .authors = "",
        .description = std::string(description),
        .package_name = std::string(package_name),
    };
    return context;
}

} // namespace ks::desktop::config
