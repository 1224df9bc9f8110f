#include <ks/base/files.hpp>
#include <ks/base/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ks-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// One complete version of a big file: its number and a filling that depends on it.
std::string version_text(int version) {
    ks::json::OrderedJson doc;
    doc["version"] = version;
    doc["fill"] = std::string(2 * 1024 * 1024, static_cast<char>('a' + version % 26));
    return ks::json::pretty(doc);
}

} // namespace

TEST_F(FilesTest, PartialFileReplacesTheExtension) {
    EXPECT_EQ(ks::files::partial_path("/d/settings.json"), fs::path("/d/settings.json.partial"));
    EXPECT_EQ(ks::files::partial_path("/d/folders.json"), fs::path("/d/folders.json.partial"));
    EXPECT_EQ(ks::files::partial_path("/d/state.txt"), fs::path("/d/state.json.partial"));
    EXPECT_EQ(ks::files::partial_path("/d/noext"), fs::path("/d/noext.json.partial"));
}

TEST_F(FilesTest, WritesWholeFilesAndCreatesParents) {
    const auto target = dir_ / "a" / "b" / "settings.json";
    ASSERT_TRUE(ks::files::write_atomic(target, "{\n  \"origin\": null\n}"));
    EXPECT_EQ(ks::files::read_whole(target), "{\n  \"origin\": null\n}");
    ASSERT_TRUE(ks::files::write_atomic(target, "[]"));
    EXPECT_EQ(ks::files::read_whole(target), "[]");
    EXPECT_FALSE(fs::exists(ks::files::partial_path(target)));
    ASSERT_TRUE(ks::files::write_atomic(target, ""));
    EXPECT_EQ(ks::files::read_whole(target), "");
}

TEST_F(FilesTest, ErrorsAreReturnedWithText) {
    // A parent that is a file cannot become a folder.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    auto blocked = ks::files::write_atomic(dir_ / "file" / "settings.json", "{}");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
    EXPECT_EQ(blocked.error().text, "Not a directory (os error 20)");
    EXPECT_EQ(blocked.error().path, dir_ / "file");

    // A folder in the target's place: the rename fails and the temporary file stays.
    fs::create_directories(dir_ / "taken.json" / "inner");
    auto taken = ks::files::write_atomic(dir_ / "taken.json", "[]");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.json"));
    EXPECT_EQ(ks::files::read_whole(dir_ / "taken.json.partial"), "[]");

    EXPECT_FALSE(ks::files::read_whole(dir_ / "missing.json"));
    EXPECT_FALSE(ks::files::read_whole(dir_ / "taken.json"));
}

// A writer killed at any moment leaves the target as one complete version, old or new.
TEST_F(FilesTest, KilledWriterLeavesAWholeVersion) {
    const auto target = dir_ / "big.json";
    ASSERT_TRUE(ks::files::write_atomic(target, version_text(0)));
    std::mt19937 random(12345);
    int versions_seen = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int v = 1;; ++v) (void)ks::files::write_atomic(target, version_text(round * 1000 + v));
        }
        // Let the writer replace the file once, so that it is in its loop, then kill it at a
        // random moment of a later write.
        struct stat before {};
        ::stat(target.c_str(), &before);
        for (int wait = 0; wait < 20000; ++wait) {
            struct stat now {};
            if (::stat(target.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const auto text = ks::files::read_whole(target);
        ASSERT_TRUE(text);
        const auto doc = ks::json::parse(*text);
        ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().text;
        const int version = (*doc)["version"].get<int>();
        EXPECT_EQ(*text, version_text(version)) << "round " << round;
        if (version != 0) ++versions_seen;
    }
    // The writers got somewhere, so the test did not only see the first version.
    EXPECT_GT(versions_seen, 0);
}
