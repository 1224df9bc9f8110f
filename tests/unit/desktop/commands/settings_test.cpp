// settings.json: the exact text written, the atomic save, and the reading rules at start.
#include <ks/desktop/settings.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ks::desktop::read_saved_address;
using ks::desktop::save_settings;
using ks::desktop::Settings;
using ks::desktop::settings_text;

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep each run's directory separate from other runs and from
        // the other tests.
        dir = fs::temp_directory_path() / ("ks-settings-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // This clears anything left behind by an earlier run that did not reach TearDown.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The app folder is not created here, so a save must create the parent itself.
        path = dir / "app.kestrune.desktop" / "settings.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) {
        fs::create_directories(path.parent_path());
        // Binary mode writes the text as given, with no line-end translation.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    fs::path path;
};

TEST_F(SettingsFile, TextIsExact) {
    // The output uses a two-space indent and has no trailing newline.
    EXPECT_EQ(settings_text({"https://cell.example/"}), "{\n  \"origin\": \"https://cell.example/\"\n}");
    EXPECT_EQ(settings_text({"http://[::1]:5173/"}), "{\n  \"origin\": \"http://[::1]:5173/\"\n}");
    // A quote, a backslash and a newline in the origin are written as JSON escapes.
    EXPECT_EQ(settings_text({"a\"b\\c\n"}), "{\n  \"origin\": \"a\\\"b\\\\c\\n\"\n}");
}

TEST_F(SettingsFile, SaveCreatesFoldersReplacesWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(save_settings(path, {"https://one.example/"}).has_value());
    EXPECT_EQ(read(), "{\n  \"origin\": \"https://one.example/\"\n}");
    ASSERT_TRUE(save_settings(path, {"http://localhost:3000/"}).has_value());
    EXPECT_EQ(read(), "{\n  \"origin\": \"http://localhost:3000/\"\n}");
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    // Reading back gives the second origin, so the later save replaced the earlier one.
    EXPECT_EQ(read_saved_address(path)->href(), "http://localhost:3000/");
}

TEST_F(SettingsFile, AFailedSaveIsReportedAndLeavesWhatWasThere) {
    // A folder in the file's place makes the write fail (also for root).
    const auto in_place = dir / "in-place" / "settings.json";
    fs::create_directories(in_place / "x");
    auto saved = save_settings(in_place, {"https://two.example/"});
    ASSERT_TRUE(saved.has_error());
    // The failure is reported with the OS error text.
    EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(in_place / "x"));
    // The folder remains the only entry, so the failed save neither removed it nor left a
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(in_place.parent_path()), fs::directory_iterator()), 1);

    // A parent that is a file: nothing can be created below it.
    auto blocked = dir / "file";
    std::ofstream(blocked) << "x";
    // The parent path is a regular file, so the folders cannot be created and the save fails.
    EXPECT_TRUE(save_settings(blocked / "settings.json", {"https://one.example/"}).has_error());
}

TEST_F(SettingsFile, ReadingRules) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // Accepted: a bare host gets https; other members and duplicate names elsewhere are ignored; a
    // one-string array counts; path and query are cut to the origin; whitespace and case are
    // normalized. Rejected: plain http for a non-local host, empty, null, missing or non-string
    // origins, empty or two-item arrays, a duplicate top-level origin, extra text, leading bytes,
    // a bare string and broken JSON.
    const std::vector<Case> cases = {
        {"{\n  \"origin\": \"https://cell.example/\"\n}", "https://cell.example/"},
        {"{\"origin\":\"cell.example\",\"theme\":1}", "https://cell.example/"},
        {"{\"x\":1,\"x\":2,\"origin\":\"https://c.example/\"}", "https://c.example/"},
        {"{\"n\":{\"origin\":1,\"origin\":2},\"origin\":\"https://d.example/\"}", "https://d.example/"},
        {"[\"https://cell.example/x?y\"]", "https://cell.example/"},
        {"  {\"origin\":\"HTTP://LOCALHOST:3000/a\"}\r\n\t ", "http://localhost:3000/"},
        {"{\"origin\":\"http://cell.example/\"}", std::nullopt},
        {"{\"origin\":\"\"}", std::nullopt},
        {"{\"origin\":null}", std::nullopt},
        {"{}", std::nullopt},
        {"[null]", std::nullopt},
        {"[]", std::nullopt},
        {"[\"https://a.example/\",\"https://b.example/\"]", std::nullopt},
        {"{\"origin\":\"https://a.example/\",\"origin\":\"https://b.example/\"}", std::nullopt},
        {"{\"origin\":\"https://cell.example/\"} x", std::nullopt},
        {"\xEF\xBB\xBF{\"origin\":\"https://cell.example/\"}", std::nullopt},
        {"\"https://cell.example/\"", std::nullopt},
        {"{\"origin\":5}", std::nullopt},
        {"", std::nullopt},
        {"{\"origin\":\"https://cell.example/\"", std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto got = read_saved_address(path);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(got->href(), *c.expected) << c.text;
        } else {
            // The message reads got->href() only when the check fails, which is when a value is
            // present.
            EXPECT_FALSE(got.has_value()) << c.text << " gave " << got->href();
        }
    }
}

TEST_F(SettingsFile, MissingOrAFolderMeansNoOrganization) {
    EXPECT_FALSE(read_saved_address(path).has_value());
    // A directory at the settings path also reads as no saved address.
    fs::create_directories(path);
    EXPECT_FALSE(read_saved_address(path).has_value());
}

} // namespace
