// The real binary's window carries the class its desktop entry names, so that a dock groups the
// window with the launcher that started it.
#include "desktop_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

using ks::test::DesktopProcess;
using ks::test::page_finished;
using ks::test::shell_output;

namespace {

std::string entry_value(const std::string& key) {
    std::ifstream entry(std::string(KS_SOURCE_DIR) + "/ks-desktop/packaging/app.kestrune.desktop.desktop");
    for (std::string line; std::getline(entry, line);)
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return {};
}

} // namespace

TEST(WindowClass, BothPartsOfTheMainWindowsClassAreTheEntrysStartupWmClass) {
    const std::string wanted = entry_value("StartupWMClass");
    ASSERT_FALSE(wanted.empty()) << "the desktop entry names no StartupWMClass";

    DesktopProcess app(KS_BINARY);
    app.start();
    ASSERT_TRUE(app.wait_for_log(page_finished("kestrune://app/index.html"))) << app.log();
    const auto windows = app.windows("Kestrune");
    ASSERT_EQ(windows.size(), 1u) << app.log();

    // WM_CLASS holds the instance name and the class name; docks match either against the entry.
    const std::string property = shell_output("xprop -id " + windows[0] + " WM_CLASS");
    std::smatch parts;
    static const std::regex wm_class(R"re(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")re");
    ASSERT_TRUE(std::regex_search(property, parts, wm_class)) << property;
    EXPECT_EQ(parts[1], wanted) << property;
    EXPECT_EQ(parts[2], wanted) << property;
}
