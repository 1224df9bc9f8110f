#pragma once
// The check, once at start, of whether the update-feed settings allow self-update at all.
#include "ks/desktop/config.hpp"

namespace ks::desktop::update {

// Reads the `updater` plugin settings and decides whether this run may update itself: false
// when they are absent, unreadable, lack a public key or a feed address, do not require the
// signed version, accept bad certificates or host names (in either key spelling), or allow
// plain HTTP to a feed beyond this machine. Every refusal but the absence of settings logs
// one ERROR line (target "ks_desktop::update").
bool updates_allowed(const config::PluginSettings& plugins);

} // namespace ks::desktop::update
