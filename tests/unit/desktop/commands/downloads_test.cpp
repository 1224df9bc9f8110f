// Download destinations: the free-name table and the names a page cannot use.
#include <ks/desktop/downloads.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ks::desktop::download_destination;
using ks::desktop::download_name;
using ks::desktop::free_download_path;

// Fixture that gives each test its own empty temporary folder, named after the process id and the
// test name so that concurrent runs do not collide.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("ks-downloads-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing before creating clears leftovers from an earlier aborted run with the same pid
        // and test name.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Writes a one-byte file; only the fact that the name is taken matters, not the content.
    void file(const std::string& name) { std::ofstream(folder / name) << "x"; }

    // Keeps only the file name of the free path, so cases compare names and not folders.
    std::string next(const std::string& name) { return free_download_path(folder, name).filename().string(); }

    fs::path folder;
};

TEST_F(Downloads, FreeNames) {
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string expected;
    };
    // Each row lists the names already present, the proposed name and the free name expected. With
    // report.pdf and report (2).pdf present, the lowest unused number wins, giving report (1).pdf.
    // The number goes before the last dot only, so archive.tar.gz becomes archive.tar (1).gz. A
    // name whose only dot leads it, as in .profile, gets the number at its end.
    const std::vector<Case> cases = {
        {{}, "report.pdf", "report.pdf"},
        {{"report.pdf"}, "report.pdf", "report (1).pdf"},
        {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (1).pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{".profile"}, ".profile", ".profile (1)"},
        {{"notes."}, "notes.", "notes (1)."},
        {{"data", "data (1)"}, "data", "data (2)"},
        {{"download"}, "download", "download (1)"},
        {{"..x"}, "..x", ". (1).x"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so names from the previous case do not count as
        // taken.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& e : c.existing) file(e);
        EXPECT_EQ(next(c.name), c.expected) << c.name;
    }
}

TEST_F(Downloads, AFolderOrADanglingLinkTakesTheName) {
    // A directory and a symlink to a missing target both occupy names, so the next free number is
    // 2.
    fs::create_directory(folder / "report.pdf");
    fs::create_symlink(folder / "nowhere", folder / "report (1).pdf");
    EXPECT_EQ(next("report.pdf"), "report (2).pdf");
    // The link was not followed: nothing was created at its target.
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST_F(Downloads, TheNameIsOnePlainComponent) {
    struct Case {
        fs::path proposed;
        std::string expected;
    };
    // A path is reduced to its last component. Empty, dot and dot-dot components fall back to
    // download, as does a name with a byte that is not valid UTF-8. The other non-ASCII name
    // passes unchanged.
    const std::vector<Case> cases = {
        {"/tmp/x/report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"", "download"},
        {"/tmp/x/", "download"},
        {".", "download"},
        {"..", "download"},
        {"/tmp/x/..", "download"},
        {"/tmp/x/.", "download"},
        {"/tmp/x/bad\xFFname", "download"},
        {"Bericht \xC3\xBC.pdf", "Bericht \xC3\xBC.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_name(c.proposed), c.expected) << c.proposed;
}

TEST_F(Downloads, DestinationStaysInsideTheFolder) {
    file("download");
    // The proposed path ends in dot-dot, so its name falls back to download, which is taken, and
    // the result is download (1) directly in the folder.
    auto to = download_destination(folder, folder / "sub" / "..");
    ASSERT_TRUE(to.has_value());
    EXPECT_EQ(*to, folder / "download (1)");
    EXPECT_EQ(to->parent_path(), folder);
}

TEST_F(Downloads, NoFolderCancels) {
    // With no folder the result is nullopt, which cancels the download.
    EXPECT_FALSE(download_destination(std::nullopt, "/tmp/report.pdf").has_value());
}

} // namespace
