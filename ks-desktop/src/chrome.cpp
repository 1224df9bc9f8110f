#include "ks/desktop/chrome.hpp"

#include "ks/base/files.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/local/chrome.hpp"

namespace ks::desktop::chrome {

int run_chrome_host(std::string_view first_argument) {
    // The app's own data folder rule, without building the shell.
    auto data = ks::files::data_folder(config::identifier);
    if (!data) return 1;
    return ks::local::chrome::run_host(first_argument, *data / "chrome.sock");
}

} // namespace ks::desktop::chrome
