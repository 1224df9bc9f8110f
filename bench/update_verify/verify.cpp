// Verifies a file the way the updater verifies a download: the whole file in memory, the
// signature and public key as the feed and settings give them (base64 of the minisign files).
//   update_verify <file> <signature file> <public key file> <version>
// Prints the time of the check alone to standard error; exit code 0 when it verifies.
#include "ks/desktop/update/signature.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sodium.h>

namespace {

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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
    const std::string file = read(argv[1]);
    const std::string signature = base64(read(argv[2]));
    const std::string pubkey = base64(read(argv[3]));
    const auto start = std::chrono::steady_clock::now();
    const auto error = ks::desktop::update::verify_signature(
        {reinterpret_cast<const unsigned char*>(file.data()), file.size()}, signature, argv[4], pubkey, true);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "check alone: %.1f ms\n", took);
    if (error) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    return 0;
}
