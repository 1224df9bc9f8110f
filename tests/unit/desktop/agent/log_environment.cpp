// Logging as the program installs it by default (DEBUG of the harness's lines off, as a
// person's start has it), without colours.
#include "log_environment.hpp"

namespace {
const auto* const registered = testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment);
} // namespace
