// Logging as the program installs it, without colours, so tests can read the lines.
#include "log_environment.hpp"

namespace {
const auto* const registered = testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment);
} // namespace
