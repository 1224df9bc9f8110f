#pragma once
// Logging as the program installs it, without colours, so tests can read the lines. A test
// program registers it once:
//   const auto* const registered = testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment);
#include <ks/base/log.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ks::test {

class LogEnvironment : public testing::Environment {
public:
    // An empty filter means the program's default (KESTRUNE_LOG unset).
    explicit LogEnvironment(std::string filter = {}) : filter_(std::move(filter)) {}

    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        if (filter_.empty())
            ::unsetenv("KESTRUNE_LOG");
        else
            ::setenv("KESTRUNE_LOG", filter_.c_str(), 1);
        ks::log::install();
    }

private:
    std::string filter_;
};

} // namespace ks::test
