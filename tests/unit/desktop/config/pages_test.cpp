// Serving the app's pages from the embedded table: paths, fallbacks, types and headers.
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/config/pages.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using ks::desktop::pages::PageTable;
using ks::shell::PageRequest;
using ks::shell::PageResponse;

constexpr std::string_view policy = ks::desktop::config::content_security_policy;

// ui_file reads the file from the source tree, and the embedded table must serve exactly these
// bytes.
std::string ui_file(const std::string& name) {
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/ui/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string body(const PageResponse& r) {
    return {r.body.begin(), r.body.end()};
}

std::optional<std::string> header(const PageResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

// The default window origin is the app's own scheme origin. The "main" argument passes through
// unchanged.
PageResponse get(const PageTable& table, std::string url, std::string window_origin = "kestrune://app") {
    return ks::desktop::pages::serve(table, policy, PageRequest{std::move(url), "main", std::move(window_origin)});
}

std::string brotli(std::string_view text) {
    // The buffer starts at Brotli's worst-case size. The call then writes the real size into size,
    // which is used to shrink the buffer.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    // Quality 5 and a window of 22 bits.
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The CSP hash source a browser computes for the script: its text with LF line ends.
std::string lf_script_hash(std::string script) {
    std::string lf;
    for (std::size_t i = 0; i < script.size(); ++i)
        if (!(script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n')) lf.push_back(script[i]);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    // A 32-byte SHA-256 digest encodes to 44 base64 characters plus a NUL, which fits in 64 bytes.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(Pages, RequestPathsFindTheirPage) {
    const PageTable table = PageTable::embedded();
    struct Case {
        const char* url;
        const char* file;
        const char* type;
    };
    // Percent escapes are decoded, a trailing slash and a doubled slash are ignored, and query and
    // fragment are dropped. Lookup is case-sensitive, so APP.JS falls back to the app page, and so
    // does a path whose escapes are not valid UTF-8.
    const Case cases[] = {
        {"kestrune://app", "index.html", "text/html"},
        {"kestrune://app/", "index.html", "text/html"},
        {"kestrune://app/index.html?view=folders&attempt=3", "index.html", "text/html"},
        {"kestrune://app/index.html#top", "index.html", "text/html"},
        {"kestrune://app/app.js", "app.js", "text/javascript"},
        {"kestrune://app/app.js?v=1", "app.js", "text/javascript"},
        {"kestrune://app/app.js/", "app.js", "text/javascript"},
        {"kestrune://app/app%2Ejs", "app.js", "text/javascript"},
        {"kestrune://app//app.js", "app.js", "text/javascript"},
        {"kestrune://app/app.css", "app.css", "text/css"},
        {"kestrune://app/mark.svg", "mark.svg", "image/svg+xml"},
        {"kestrune://app/mark-mono.svg", "mark-mono.svg", "image/svg+xml"},
        // Fallbacks: <path>.html, <path>/index.html, then the app page.
        {"kestrune://app/index", "index.html", "text/html"},
        {"kestrune://app/folders", "index.html", "text/html"},
        {"kestrune://app/favicon.ico", "index.html", "text/html"},
        {"kestrune://app/APP.JS", "index.html", "text/html"},
        {"kestrune://app/%E2%28", "index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const PageResponse r = get(table, c.url);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(body(r), ui_file(c.file));
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kestrune://app");
        // Only the app page carries a Content-Security-Policy header.
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), std::string_view(c.file) == "index.html");
    }
}

TEST(Pages, AppPagePolicyNamesTheHashOfTheScriptWithLfLineEnds) {
    const std::string script = ui_file("app.js");
    ASSERT_NE(script.find("\r\n"), std::string::npos) << "the script is kept with CRLF line ends";
    const std::string hash = lf_script_hash(script);
    // The hash is 53 characters: 8 for 'sha256-, 44 for the base64 digest and 1 for the closing
    // quote.
    EXPECT_EQ(hash.size(), 53u);

    const PageResponse r = get(PageTable::embedded(), "kestrune://app/index.html?view=connect");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.kestrune.invalid");
    // The script itself is served as stored, CRLF and all.
    EXPECT_EQ(body(get(PageTable::embedded(), "kestrune://app/app.js")), script);
}

TEST(Pages, EveryAnswerCarriesTheRequestingWindowsOrigin) {
    const PageTable table = PageTable::embedded();
    for (const char* url : {"kestrune://app/", "kestrune://app/app.css", "kestrune://app/mark.svg"}) {
        // The allowed origin is copied from the requesting window, not fixed to the app scheme.
        const PageResponse r = get(table, url, "http://127.0.0.1:5173");
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:5173") << url;
    }
}

TEST(Pages, PagesThatDoNotDecompressFallThroughToTheAppPage) {
    const std::string page = brotli("<!DOCTYPE html><title>x</title>");
    const std::string script = brotli("console.log(1);");
    // a.js holds half of a valid stream, and b.js holds a whole stream followed by an extra byte.
    const std::string broken = script.substr(0, script.size() / 2);
    const std::string trailing = script + "x";
    // The second argument adds hash sources for every page and the third adds them per path, as
    // the expected policy shows.
    const PageTable table(
        {{"/index.html", bytes(page)}, {"/a.js", bytes(broken)}, {"/b.js", bytes(trailing)}, {"/c.js", bytes(script)}},
        {"'sha256-abc='"}, {{"/index.html", {"'sha256-own='"}}});

    for (const char* url : {"kestrune://app/a.js", "kestrune://app/b.js"}) {
        const PageResponse r = get(table, url);
        // Both files fail to decompress, so each request falls back to the app page, typed as
        // HTML.
        EXPECT_EQ(body(r), "<!DOCTYPE html><title>x</title>") << url;
        EXPECT_EQ(r.content_type, "text/html") << url;
    }
    const PageResponse r = get(table, "kestrune://app/");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'sha256-abc=' 'sha256-own='; style-src 'self'; "
              "img-src 'self' data:; connect-src 'self' ipc: http://ipc.kestrune.invalid");
    // The intact stream decodes to its original text.
    EXPECT_EQ(body(get(table, "kestrune://app/c.js")), "console.log(1);");
}

TEST(Pages, NoPageAtAllIsA500NamingThePath) {
    const std::string script = brotli("console.log(1);");
    const PageTable table({{"/app.js", bytes(script)}}, {}, {});
    // The table has no index.html, so every fallback fails and the answer is a 500.
    const PageResponse r = get(table, "kestrune://app/some%20where/?x=1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    // The reported path is decoded and has no leading slash, trailing slash or query.
    EXPECT_EQ(body(r), "asset not found: some where");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kestrune://app");
    EXPECT_FALSE(header(r, "Content-Security-Policy"));

    // The bare origin reports index.html, the page it would have served.
    EXPECT_EQ(body(get(table, "kestrune://app")), "asset not found: index.html");
}

TEST(Pages, ContentTypeFollowsTheRequestedPathWhenNothingIsSniffed) {
    const std::string text = brotli("plain words");
    // pic.txt holds PNG bytes, so sniffing names image/png and overrides the .txt extension.
    const std::string png = brotli(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    const PageTable table({{"/index.html", bytes(text)},
                           {"/data.json", bytes(text)},
                           {"/notes", bytes(text)},
                           {"/pic.txt", bytes(png)},
                           {"/style.less", bytes(text)}},
                          {}, {});
    EXPECT_EQ(get(table, "kestrune://app/data.json").content_type, "application/json");
    // A path with no extension is typed as HTML.
    EXPECT_EQ(get(table, "kestrune://app/notes").content_type, "text/html");
    // The .less extension is typed as CSS.
    EXPECT_EQ(get(table, "kestrune://app/style.less").content_type, "text/css");
    EXPECT_EQ(get(table, "kestrune://app/pic.txt").content_type, "image/png");
    // Served from /index.html through the fallbacks, typed by the path asked for.
    EXPECT_EQ(get(table, "kestrune://app/report.csv").content_type, "text/csv");
}

} // namespace
