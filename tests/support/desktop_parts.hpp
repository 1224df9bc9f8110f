#pragma once
// A Desktop for the tests, built from named parts: each fixture names what it gives and leaves
// the rest to the defaults (nothing, or a place that is never reached).
#include "parsed_url.hpp"

#include <ks/base/clock.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/local/api.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace ks::test {

struct DesktopParts {
    ks::desktop::AppHandle app;
    std::shared_ptr<ks::http::Client> client;
    std::optional<ks::url::Url> address;
    std::filesystem::path settings_path = "/nonexistent/settings.json";
    std::shared_ptr<ks::local::Service> service;
    // A local API nobody asks: nothing listens on port 9.
    ks::local::api::Endpoint endpoint{url("http://127.0.0.1:9/"), "token"};
    std::shared_ptr<ks::desktop::kept::Store> kept;
    std::uint16_t loopback_port = 0;
    // The clock of all the desktop's waits; none keeps the system clock.
    std::shared_ptr<ks::clock::Clock> clock;
};

inline std::shared_ptr<ks::desktop::Desktop> build_desktop(DesktopParts parts) {
    auto desktop = std::make_shared<ks::desktop::Desktop>(
        std::move(parts.app), std::move(parts.client), std::move(parts.address), std::move(parts.settings_path),
        std::move(parts.service), std::move(parts.endpoint), std::move(parts.kept), parts.loopback_port);
    if (parts.clock) desktop->clock = std::move(parts.clock);
    return desktop;
}

} // namespace ks::test
