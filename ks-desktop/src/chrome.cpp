#include "ks/desktop/chrome.hpp"

namespace ks::desktop::chrome {

int run_chrome_host(std::string_view) { return 0; }

} // namespace ks::desktop::chrome
