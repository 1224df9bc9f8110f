// Logging as the program installs it, with DEBUG for the harness's lines and without colours.
#include "log_environment.hpp"

namespace {
const auto* const registered =
    testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment("ks_local::sidecar=debug,ks_desktop=info"));
} // namespace
