// Verifies a file the way the updater verifies a download: the whole file in memory, the
// signature and public key as the feed and settings give them (base64 of the minisign files).
//   update_verify <file> <signature file> <public key file> <version>
// Prints the time of the check alone to standard error; exit code 0 when it verifies.
#include "ks/desktop/update/signature.hpp"

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string read(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    ::close(fd);
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_verify FILE SIGNATURE PUBKEY VERSION\n");
        return 2;
    }
    if (sodium_init() < 0) return 2;
    // Held in one buffer the process has written, as the downloaded body is.
    const std::string body = read(argv[1]);
    const std::span<const unsigned char> file(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    const std::string signature = base64(read(argv[2]));
    const std::string pubkey = base64(read(argv[3]));
    const auto start = std::chrono::steady_clock::now();
    const auto verified = ks::desktop::update::verify_signature(file, signature, argv[4], pubkey, true);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "check alone: %.1f ms\n", took);
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().message().c_str());
        return 1;
    }
    return 0;
}
