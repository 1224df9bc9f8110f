#pragma once
// Helpers of the self-update tests: key pairs and signatures made by the minisign program, and
// a coroutine run to its end on a private io_context.
#include "file_contents.hpp"
#include "ks/base/log.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/update/error.hpp"
#include "ks/desktop/update/feed.hpp"
#include "ks/desktop/update/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;
using ks::test::read_file;

// The error's text of a step that carries nothing on success; none when it succeeded.
inline std::optional<std::string> error_text(const ks::desktop::update::Result<void>& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A temporary folder removed with the object.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ks-update-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

// The running program: a file written at `path` for the test, marked as `bundle_type`'s.
inline ks::desktop::update::RunningProgram program_at(const std::string& bundle_type, const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\necho 0.1.0\n");
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {bundle_type, path, ks::desktop::update::FileId{info.st_dev, info.st_ino}};
}

// How a reason that installing again mends ends, up to the prefix the person is to give.
inline std::string install_again_advice() {
    return "; to get updates again, run the .run package again: sh kestrune-" +
           std::string(ks::desktop::config::version) + "-" + ks::desktop::update::Platform::current().arch +
           ".run -- --prefix ";
}

// The record a .run's installer leaves in the bin folder of `prefix`: the prefix on one line.
inline void record_prefix(const fs::path& prefix) {
    write_file(prefix / "bin" / ks::desktop::update::installation_record_name, prefix.string() + "\n");
}

// A minisign key pair without a password, made by the minisign program.
struct KeyPair {
    TempDir dir;
    fs::path pub, sec;
    KeyPair() : pub(dir.path / "key.pub"), sec(dir.path / "key.sec") {
        EXPECT_EQ(run("minisign -G -W -p " + quote(pub.string()) + " -s " + quote(sec.string())), 0);
    }
    // The settings' form of the public key: base64 of the key file.
    std::string pubkey() const { return base64(read_file(pub)); }

    // The feed's form of a signature over the bytes: base64 of the signature file. `legacy`
    // signs the bytes themselves rather than their hash.
    std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const {
        const fs::path file = dir.path / "payload";
        const fs::path sig = dir.path / "payload.minisig";
        write_file(file, bytes);
        fs::remove(sig);
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec.string()) + " -m " +
                      quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment)),
                  0);
        return base64(read_file(sig));
    }
};

// A suite with two key pairs made once for all its tests: each pair is a run of minisign.
class WithKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys = new KeyPair();
        other = new KeyPair();
    }
    static void TearDownTestSuite() {
        delete keys;
        delete other;
        keys = other = nullptr;
    }
    static inline KeyPair* keys = nullptr;
    static inline KeyPair* other = nullptr;
};

// Runs the awaitable to its end on a private io_context and returns its value.
template <class T>
T run_coroutine(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

inline void run_coroutine(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    future.get();
}

// The log lines written while `f` runs (with the filter ks_desktop=debug, no colours).
template <class F>
std::vector<std::string> logged(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    std::istringstream captured(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(captured, line);) lines.push_back(line);
    return lines;
}

inline void install_log() {
    setenv("KESTRUNE_LOG", "ks_desktop=debug", 1);
    setenv("NO_COLOR", "1", 1);
    ks::log::install();
}

} // namespace update_test
