#include "ks/desktop/chrome.hpp"

#include "ks/desktop/config.hpp"
#include "ks/local/chrome.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace ks::desktop::chrome {
namespace {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Only computed; nothing is created or looked at on disk.
std::optional<std::filesystem::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p;
    }
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

} // namespace

int run_chrome_host(std::string_view first_argument) {
    auto data = data_home();
    if (!data) return 1;
    const auto link_path = *data / std::string(config::identifier) / "chrome.sock";
    return ks::local::chrome::run_host(first_argument, link_path);
}

} // namespace ks::desktop::chrome
