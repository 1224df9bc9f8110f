// Build-time tool: turns the app's pages and the window icon into a C++ source file that is
// compiled into the executable.
//
//   embed_pages --out FILE --pages DIR --script NAME --icon PNG PAGE...
//
// Each PAGE (a file name inside DIR) is stored Brotli-compressed under the key "/" + PAGE.
// The script NAME is hashed for the pages' content security policy: SHA-256 of its text with
// every CRLF turned into LF, written as a CSP hash source ('sha256-<base64>'). The icon is
// stored as it is (a PNG is compressed already).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// The hash a browser computes for the script's text: browsers normalise line ends to LF
// before hashing, so the CRLF form served to the page must be hashed in its LF form.
std::string script_hash(const std::string& script) {
    std::string lf;
    lf.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
        lf.push_back(script[i]);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

void write_array(std::ostringstream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(8) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n";
}

// Keys and the hash are plain ASCII file names and base64; anything else is refused rather
// than escaped.
std::string literal(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            throw std::runtime_error("unexpected character in \"" + text + "\"");
    return "\"" + text + "\"";
}

struct Options {
    std::string out, pages_dir, script, icon;
    std::vector<std::string> pages;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--out")
            o.out = value();
        else if (arg == "--pages")
            o.pages_dir = value();
        else if (arg == "--script")
            o.script = value();
        else if (arg == "--icon")
            o.icon = value();
        else
            o.pages.push_back(arg);
    }
    if (o.out.empty() || o.pages_dir.empty() || o.script.empty() || o.icon.empty() || o.pages.empty())
        throw std::runtime_error("usage: embed_pages --out FILE --pages DIR --script NAME --icon PNG PAGE...");
    return o;
}

} // namespace

int main(int argc, char** argv) try {
    const Options o = parse(argc, argv);

    std::ostringstream out;
    out << "// Generated at build time by embed_pages from the app's pages and window icon.\n"
           "// Do not edit.\n"
           "#include \"embedded.hpp\"\n\n"
           "namespace ks::desktop::embedded {\nnamespace {\n\n";
    bool script_found = false;
    std::string hash;
    for (std::size_t i = 0; i < o.pages.size(); ++i) {
        const std::string text = read_file(o.pages_dir + "/" + o.pages[i]);
        write_array(out, "page_" + std::to_string(i), brotli(text));
        if (o.pages[i] == o.script) {
            hash = script_hash(text);
            script_found = true;
        }
    }
    if (!script_found) throw std::runtime_error("the script " + o.script + " is not among the pages");
    write_array(out, "icon_png", read_file(o.icon));

    out << "\nconst Blob page_list[] = {\n";
    for (std::size_t i = 0; i < o.pages.size(); ++i)
        out << "    {" << literal("/" + o.pages[i]) << ", {page_" << i << ", sizeof page_" << i << "}},\n";
    out << "};\n\n} // namespace\n\n"
           "std::span<const Blob> pages() noexcept { return page_list; }\n"
           "std::string_view script_hash() noexcept { return "
        << literal(hash)
        << "; }\n"
           "std::span<const unsigned char> window_icon_png() noexcept { return icon_png; }\n\n"
           "} // namespace ks::desktop::embedded\n";

    std::ofstream file(o.out, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + o.out);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "embed_pages: %s\n", e.what());
    return 1;
}
