#include "ks/base/files.hpp"

#include "ks/base/unique_handle.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <random>

#include <fstream>
#include <sstream>

namespace ks::files {
namespace {

// The step names only document the call sites; the text is the system's own, as shown to users.
WriteError failure(std::string_view /*step*/, const std::filesystem::path& path, std::error_code code) {
    return WriteError{code, os_error_text(code), path};
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Removes the temporary file on every path out unless released.
struct Leftover {
    std::filesystem::path path;
    ~Leftover() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A suffix no other writer picks: another process writing the same target (a second running
// instance) must never truncate or rename this writer's temporary file.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::array<unsigned char, 12> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes.size()) {
        std::random_device device;
        for (; got < bytes.size(); ++got) bytes[got] = static_cast<unsigned char>(device());
    }
    std::string suffix;
    for (unsigned char b : bytes) suffix += alphabet[b % alphabet.size()];
    return suffix;
}

// Creates a new temporary file beside target, exclusively, under a name of its own.
int create_partial(const std::filesystem::path& target, std::filesystem::path& created) {
    const auto prefix = partial_path(target).native() + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = prefix + random_suffix();
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

} // namespace

std::string os_error_text(const std::error_code& code) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    auto partial = target;
    partial.replace_extension("json.partial");
    return partial;
}

Result<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::error_code ec;
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return failure("cannot create folder", parent, ec);
    }

    std::filesystem::path partial;
    unique_fd file(create_partial(target, partial));
    if (!file) return failure("cannot create", partial, last_error());
    Leftover leftover{partial};
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("cannot write", partial, last_error());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content must be on disk before the rename makes it the target's.
    if (::fsync(file.get()) != 0) return failure("cannot flush", partial, last_error());
    if (::close(file.release()) != 0) return failure("cannot close", partial, last_error());

    if (::rename(partial.c_str(), target.c_str()) != 0) return failure("cannot replace", target, last_error());
    leftover.path.clear();

    // Make the rename itself durable. The target holds the new content already, whatever
    // happens here: the caller must not treat that as an unchanged file.
    auto after_rename = [&](std::string_view step, const std::filesystem::path& path) {
        auto error = failure(step, path, last_error());
        error.replaced = true;
        return error;
    };
    const unique_fd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return after_rename("cannot open folder", parent);
    if (::fsync(folder.get()) != 0) return after_rename("cannot flush folder", parent);
    return {};
}

Result<std::filesystem::path, NoDataFolder> data_folder(std::string_view identifier) {
    if (identifier.empty()) return NoDataFolder{"no application identifier"};
    auto absolute = [](const char* text) { return text != nullptr && text[0] == '/'; };
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); absolute(xdg)) return std::filesystem::path(xdg) / identifier;
    std::filesystem::path home;
    if (const char* env = std::getenv("HOME"); absolute(env)) {
        home = env;
    } else {
        std::array<char, 4096> buffer{};
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            absolute(found->pw_dir))
            home = found->pw_dir;
    }
    if (home.empty()) return NoDataFolder{"no user data folder: neither $XDG_DATA_HOME nor a home folder is set"};
    return home / ".local" / "share" / identifier;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

} // namespace ks::files
