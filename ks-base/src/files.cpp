#include "ks/base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ks::files {
namespace {

// The step names only document the call sites; the text is the system's own, as shown to users.
WriteError failure(std::string_view /*step*/, const std::filesystem::path& path, std::error_code code) {
    return WriteError{code, os_error_text(code), path};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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

    const auto partial = partial_path(target);
    {
        Fd file{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) return failure("cannot create", partial, last_error());
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(file.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failure("cannot write", partial, last_error());
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // The content must be on disk before the rename makes it the target's.
        if (::fsync(file.fd) != 0) return failure("cannot flush", partial, last_error());
        const int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) return failure("cannot close", partial, last_error());
    }

    if (::rename(partial.c_str(), target.c_str()) != 0) return failure("cannot replace", target, last_error());

    // Make the rename itself durable.
    Fd folder{::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return failure("cannot open folder", parent, last_error());
    if (::fsync(folder.fd) != 0) return failure("cannot flush folder", parent, last_error());
    return {};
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
