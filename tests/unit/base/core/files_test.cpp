#include <ks/base/files.hpp>
#include <ks/base/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Set by a test: the next random bytes of this program are zeros, so the next temporary name is
// known in advance.
std::atomic<bool> zeros_next{false};

} // namespace

// This program's getrandom, which the atomic writer's temporary names come from.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (zeros_next.exchange(false)) {
        std::memset(buffer, 0, length);
        return static_cast<ssize_t>(length);
    }
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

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

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    ASSERT_TRUE(ks::files::write_atomic(target, ""));
    EXPECT_EQ(ks::files::read_whole(target), "");
    // No temporary file stays.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

// Temporary files left by killed writers, or anything else in the old temporary file's place,
// change nothing for a write.
TEST_F(FilesTest, LeftoversDoNotStandInTheWay) {
    const auto target = dir_ / "folders.json";
    fs::create_directories(ks::files::partial_path(target) / "inner");
    std::ofstream(dir_ / "folders.json.partial.x1") << "[half";
    ASSERT_TRUE(ks::files::write_atomic(target, "[]"));
    EXPECT_EQ(ks::files::read_whole(target), "[]");
    EXPECT_EQ(ks::files::read_whole(dir_ / "folders.json.partial.x1"), "[half");
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{"folders.json", "folders.json.partial", "folders.json.partial.x1"}));
}

// A link planted under the very name the writer picks (another user's, in a shared folder) is
// never followed nor replaced: the writer takes another name.
TEST_F(FilesTest, APlantedLinkUnderTheTemporaryNameIsNeverFollowed) {
    const auto target = dir_ / "folders.json";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "victim") << "victim";
    const auto planted = fs::path(ks::files::partial_path(target).native() + ".000000000000");
    fs::create_symlink(dir_ / "victim", planted);
    zeros_next = true;
    ASSERT_TRUE(ks::files::write_atomic(target, "[]"));
    EXPECT_FALSE(zeros_next) << "the writer's name did not come from getrandom";
    EXPECT_EQ(ks::files::read_whole(dir_ / "victim"), "victim");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ks::files::read_whole(target), "[]");
    EXPECT_TRUE(fs::is_symlink(planted));
}

// Two writers of one target (two running instances of the app, here two threads) never use
// each other's temporary file: every write succeeds and the target always holds one whole
// version of one of them.
TEST_F(FilesTest, ConcurrentWritersOfOneTarget) {
    const auto target = dir_ / "folders.json";
    auto version = [](int writer, int n) {
        return std::to_string(writer) + ":" + std::to_string(n) + ":" +
               std::string(64 * 1024 + static_cast<std::size_t>(n % 7) * 4096, static_cast<char>('a' + writer));
    };
    auto whole = [&](const std::string& text) {
        const auto first = text.find(':'), second = text.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) return false;
        return text == version(std::stoi(text.substr(0, first)), std::stoi(text.substr(first + 1)));
    };
    ASSERT_TRUE(ks::files::write_atomic(target, version(0, 0)));
    std::atomic<int> failures{0}, torn{0};
    std::atomic<bool> done{false};
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    std::vector<std::thread> writers;
    for (int w = 1; w <= 2; ++w)
        writers.emplace_back([&, w] {
            for (int n = 0; n < 150; ++n) {
                auto written = ks::files::write_atomic(target, version(w, n));
                if (!written) {
                    ++failures;
                    std::lock_guard lock(errors_mutex);
                    errors.push_back(written.error().message());
                }
            }
        });
    std::thread reader([&] {
        while (!done) {
            auto text = ks::files::read_whole(target);
            if (text && !whole(*text)) ++torn;
        }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0) << (errors.empty() ? std::string() : errors.front());
    EXPECT_EQ(torn.load(), 0);
    auto last = ks::files::read_whole(target);
    ASSERT_TRUE(last);
    EXPECT_TRUE(whole(*last));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"folders.json"});
}

// One rule for the data folder, read from the environment each time.
TEST(DataFolder, XdgRules) {
    struct Saved {
        std::optional<std::string> home, xdg;
        Saved() {
            if (const char* h = std::getenv("HOME")) home = h;
            if (const char* x = std::getenv("XDG_DATA_HOME")) xdg = x;
        }
        ~Saved() {
            if (home)
                ::setenv("HOME", home->c_str(), 1);
            else
                ::unsetenv("HOME");
            if (xdg)
                ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
            else
                ::unsetenv("XDG_DATA_HOME");
        }
    } saved;
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
    const fs::path user_home = entry->pw_dir;
    struct Case {
        std::optional<std::string> home, xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {"/home/u", "/data/x", "/data/x/app.id"},
        {"/home/u", std::nullopt, "/home/u/.local/share/app.id"},
        {"/home/u", "", "/home/u/.local/share/app.id"},
        {"/home/u", "relative/data", "/home/u/.local/share/app.id"},
        {std::nullopt, std::nullopt, user_home / ".local/share/app.id"},
        {"", "relative", user_home / ".local/share/app.id"},
        {"relative-home", std::nullopt, user_home / ".local/share/app.id"},
        {std::nullopt, "/data/x", "/data/x/app.id"},
    };
    for (const auto& c : cases) {
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        auto folder = ks::files::data_folder("app.id");
        ASSERT_TRUE(folder) << c.expected;
        EXPECT_EQ(*folder, c.expected) << c.home.value_or("(unset)") << " " << c.xdg.value_or("(unset)");
    }
    EXPECT_FALSE(ks::files::data_folder(""));
}

TEST_F(FilesTest, ErrorsAreReturnedWithText) {
    // A parent that is a file cannot become a folder.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    auto blocked = ks::files::write_atomic(dir_ / "file" / "settings.json", "{}");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
    EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
    EXPECT_EQ(blocked.error().path, dir_ / "file");

    // A folder in the target's place: the rename fails and the temporary file is removed.
    fs::create_directories(dir_ / "taken.json" / "inner");
    auto taken = ks::files::write_atomic(dir_ / "taken.json", "[]");
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().replaced);
    EXPECT_EQ(taken.error().path, dir_ / "taken.json");
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.json"));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"file", "taken.json"}));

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
            // Killed mid-write by the parent; what each write returned is never looked at.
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
        ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().message();
        const int version = (*doc)["version"].get<int>();
        EXPECT_EQ(*text, version_text(version)) << "round " << round;
        if (version != 0) ++versions_seen;
    }
    // The writers got somewhere, so the test did not only see the first version.
    EXPECT_GT(versions_seen, 0);
}
