// The scripts' configure step on a build folder that another generator and a compiler launcher
// made: the folder keeps both instead of CMake stopping on the generator.
#include "desktop_process.hpp"
#include "file_contents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

using ks::test::read_file;
using ks::test::shell_output;

namespace fs = std::filesystem;

TEST(BuildFolder, AFolderMadeWithAnotherGeneratorAndALauncherKeepsThem) {
    char pattern[] = "/tmp/ks-build-folder-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then names the new folder;
    // nullptr means no folder was made.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path build = pattern;
    // The destructor removes the build folder when the test ends, also after an ASSERT returns
    // early; the error_code form keeps remove_all from throwing there.
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{build};
    const std::string source = KS_SOURCE_DIR;
    int status = -1;
    std::string log = shell_output("cmake -S '" + source + "' -B '" + build.string() +
                                       "' -G 'Unix Makefiles' -DCMAKE_CXX_COMPILER_LAUNCHER=ccache 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << log;

    // The second configure runs on the same folder without a -G, with one more option that must
    // land in the cache beside the first run's settings.
    log = shell_output("'" + source + "/scripts/configure-build.sh' '" + build.string() + "' -DKS_WERROR=ON 2>&1",
                       &status);
    EXPECT_EQ(status, 0) << log;
    const std::string cache = read_file(build / "CMakeCache.txt");
    // The newlines on both sides make each search match only a whole cache line.
    EXPECT_NE(cache.find("\nCMAKE_GENERATOR:INTERNAL=Unix Makefiles\n"), std::string::npos);
    EXPECT_NE(cache.find("\nCMAKE_CXX_COMPILER_LAUNCHER:UNINITIALIZED=ccache\n"), std::string::npos);
    EXPECT_NE(cache.find("\nKS_WERROR:BOOL=ON\n"), std::string::npos);
}
