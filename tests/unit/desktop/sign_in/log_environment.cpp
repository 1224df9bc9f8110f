// Logging as the program installs it, without colours, so tests can read the lines; the kept
// sign-ins' DEBUG line is let through as well.
#include "log_environment.hpp"

namespace {
const auto* const registered =
    testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment("ks_desktop=info,ks_desktop::kept=debug"));
} // namespace
