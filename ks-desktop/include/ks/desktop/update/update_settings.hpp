#pragma once
// The check, once at start, of whether the update-feed settings allow self-update at all.
#include "ks/base/url.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/update/error.hpp"

#include <string>
#include <vector>

namespace ks::desktop::update {

// How much of itself the installer shows (the `windows` object's `installMode`).
enum class InstallMode { BasicUi, Quiet, Passive };

// The `updater` settings as the updater reads them: the four flags in camel case or kebab case
// (both at once is an error), and the installer settings of the `windows` object. The start-up
// check reads the same record by the same rules, except that it ignores `windows` and the
// kebab spelling of the signed-version rule (a kebab-only "true" therefore refuses updates);
// it does read the kebab spelling of the three dangerous flags, so none of them can take
// effect in the updater unseen by the check.
struct Settings {
    std::vector<ks::url::Url> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_args;
};

// Reads the settings object (or the array of its first six fields); the reading error otherwise.
Result<Settings> read_settings(const ks::json::OrderedJson& value);

// The updater's own rule when it is built: every endpoint uses https unless plain HTTP is
// allowed. Nothing when the settings keep it (or are absent), else the error.
Result<void> check_updater_settings(const config::PluginSettings& plugins);

// Reads the `updater` plugin settings and decides whether this run may update itself: false
// when they are absent, unreadable, lack a public key or a feed address, do not require the
// signed version (camel case only), accept bad certificates or host names (in either key
// spelling), or allow plain HTTP to a feed beyond this machine. Every refusal but the absence of settings logs
// one ERROR line (target "ks_desktop::update").
bool updates_allowed(const config::PluginSettings& plugins);

} // namespace ks::desktop::update
