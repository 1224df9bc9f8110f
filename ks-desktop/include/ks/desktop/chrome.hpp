#pragma once
// The native-messaging host mode: the life of the executable when a browser extension starts it.
#include <string_view>

namespace ks::desktop::chrome {

// Runs the host mode for the extension origin given as the first program argument and
// returns the process's exit code.
int run_chrome_host(std::string_view first_argument);

} // namespace ks::desktop::chrome
