// The installer packages made around the test build's executable: the .deb as lintian and dpkg
// read it, the .run as another user of a shared prefix meets it.
#include "desktop_process.hpp"
#include "file_contents.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

using ks::test::read_file;
using ks::test::shell_output;

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The permission bits in octal, as ls and chmod write them; "none" when the path is missing.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

class Packages : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ks-packages-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        int status = -1;
        const std::string log = shell_output(quote(std::string(KS_SOURCE_DIR) + "/scripts/package-assemble.sh") + " " +
                                                 quote(KS_BINARY) + " " + quote((dir / "out").string()) + " 2>&1",
                                             &status);
        ASSERT_EQ(status, 0) << log;
        for (const auto& file : fs::directory_iterator(dir / "out")) {
            if (file.path().extension() == ".deb") deb = file.path();
            if (file.path().extension() == ".run") run = file.path();
        }
        ASSERT_FALSE(deb.empty()) << log;
        ASSERT_FALSE(run.empty()) << log;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs the .run as a person would, with the usual umask; its exit status.
    int install(const fs::path& prefix, const std::string& before = "") {
        int status = -1;
        output = shell_output("cd " + quote(dir.string()) + " && umask 022 && TMPDIR=" + quote(temp().string()) +
                                  " sh -c " + quote(before + "exec sh \"$0\" --quiet -- --prefix \"$1\"") + " " +
                                  quote(run.string()) + " " + quote(prefix.string()) + " 2>&1",
                              &status);
        return status;
    }
    fs::path temp() {
        fs::create_directories(dir / "tmp");
        return dir / "tmp";
    }

    fs::path dir, deb, run;
    std::string output;
};

TEST_F(Packages, TheDebCarriesItsDocumentsAndLintianFindsNoError) {
    EXPECT_LT(fs::file_size(deb), 3u * 1024 * 1024);

    int status = -1;
    const std::string lintian = shell_output("lintian --fail-on error " + quote(deb.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lintian;
    EXPECT_EQ(lintian.find("E: "), std::string::npos) << lintian;

    const fs::path root = dir / "root";
    ASSERT_EQ(std::system(("dpkg-deb -x " + quote(deb.string()) + " " + quote(root.string())).c_str()), 0);
    const fs::path doc = root / "usr" / "share" / "doc" / "kestrune";
    EXPECT_TRUE(read_file(doc / "copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    // The changelog is in Debian's format: dpkg's own parser reads the package's version from it.
    const std::string version = shell_output("dpkg-deb -f " + quote(deb.string()) + " Version");
    ASSERT_FALSE(version.empty());
    const std::string changelog =
        shell_output("zcat " + quote((doc / "changelog.gz").string()) + " | dpkg-parsechangelog -l - -S Version 2>&1");
    EXPECT_EQ(changelog, version);

    // The HTTP client opens libcurl at run time, so no link names it; the package still must.
    const std::string depends = shell_output("dpkg-deb -f " + quote(deb.string()) + " Depends");
    EXPECT_NE(depends.find("libcurl4 (>= 7.85.0)"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    // An update is installed at exit through pkexec, which Debian 12 ships on its own.
    EXPECT_EQ(shell_output("dpkg-deb -f " + quote(deb.string()) + " Recommends"), "pkexec");
}

TEST_F(Packages, TheRunInstallsForEveryUserOfThePrefixAndPastAFolderPlantedUnderItsName) {
    const fs::path prefix = dir / "shared";
    ASSERT_EQ(install(prefix), 0) << output;
    const struct {
        const char* path;
        const char* mode;
    } modes[] = {
        {"", "0755"},
        {"bin", "0755"},
        {"bin/kestrune", "0755"},
        {"share", "0755"},
        {"share/applications", "0755"},
        {"share/applications/app.kestrune.desktop.desktop", "0644"},
        {"share/icons", "0755"},
        {"share/icons/hicolor", "0755"},
        {"share/icons/hicolor/256x256", "0755"},
        {"share/icons/hicolor/256x256/apps", "0755"},
        {"share/icons/hicolor/256x256/apps/kestrune.png", "0644"},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(prefix / path), mode) << path;
    const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin" / "kestrune").string() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=app.kestrune.desktop\n"), std::string::npos) << entry;

    // Another user can make, in the shared temporary folder, the folder named after the
    // installer's process id before it starts; the installer still extracts and installs.
    const fs::path second = dir / "second";
    ASSERT_EQ(install(second, "mkdir \"$TMPDIR/selfgz$$\" && "), 0) << output;
    EXPECT_TRUE(fs::exists(second / "bin" / "kestrune")) << output;
    // Its own extraction folder is gone again; only the planted one is left.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(temp())) {
        ++left;
        EXPECT_TRUE(entry.path().filename().string().starts_with("selfgz")) << entry.path();
    }
    EXPECT_EQ(left, 1);
}

} // namespace
