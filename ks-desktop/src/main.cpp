// Process entry of the desktop application.
#include "ks/base/log.hpp"
#include "ks/desktop/chrome.hpp"

#include <cstring>
#include <string_view>

namespace {

// A browser starts its native-messaging host with the extension's origin as first argument.
constexpr std::string_view extension_prefix = "chrome-extension://";

bool selects_host_mode(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return false;
    const std::string_view first(argv[1], std::strlen(argv[1]));
    return first.size() >= extension_prefix.size() && first.starts_with(extension_prefix);
}

} // namespace

int main(int argc, char** argv) {
    // Host mode decides before anything else runs: no logging, no configuration, no window.
    if (selects_host_mode(argc, argv))
        return ks::desktop::chrome::run_chrome_host(argv[1]);

    ks::log::install();
    return 0;
}
