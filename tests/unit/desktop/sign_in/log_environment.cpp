// Logging as the program installs it, without colours, so tests can read the lines.
#include <ks/base/log.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class LogEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv("KESTRUNE_LOG");
        ks::log::install();
    }
};

const auto* const registered = testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace
