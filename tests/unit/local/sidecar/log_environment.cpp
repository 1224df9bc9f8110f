// Logging as the program installs it, with DEBUG for the harness's lines and without colours,
// so tests can read the lines.
#include <ks/base/log.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class LogEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("KESTRUNE_LOG", "ks_local::sidecar=debug,ks_desktop=info", 1);
        ks::log::install();
    }
};

const auto* const registered = testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace
