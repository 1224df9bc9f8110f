/*
 * Serves the app's embedded pages to the web view. PageTable holds Brotli-compressed entries under
 * normalised keys, along with script hashes; serve turns a request URL into a key, tries fallback
 * keys, decompresses, and picks a content type by sniffing or by extension. HTML gets a
 * Content-Security-Policy header with the hashes merged into script-src. server wraps serve in a
 * closure that shares the table and policy.
 */
#include "ks/desktop/config/pages.hpp"

#include "embedded.hpp"
#include "ks/base/glib_handle.hpp"
#include "ks/base/url.hpp"
#include "ks/base/utf8.hpp"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ks::desktop::pages {
namespace {

// Streams through a 16 KiB chunk and appends what each call produced; decoder creation failure, a
// corrupt or truncated stream, or trailing bytes all give nullopt.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const unsigned char> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> chunk;
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    while (true) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Output is appended before the result is checked, because a full chunk
        // (NEEDS_MORE_OUTPUT) holds bytes that must be kept.
        out.insert(out.end(), chunk.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not one Brotli stream.
            if (available_in != 0) return std::nullopt;
            return out;
        // The input pointer has already advanced, so the loop just continues with an empty chunk.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
        // NEEDS_MORE_INPUT lands here too: all input was given at once, so it means the stream was
        // cut short.
        default: // an error, or input that ends inside the stream
            return std::nullopt;
        }
    }
}

// "/" and the path's components: "/" and "\" both separate and empty components vanish.
std::string key_of(std::string_view path) {
    // Example: "a//b\\c.html" gives "/a/b/c.html"; "" or "///" gives "/".
    std::string key;
    std::size_t start = 0;
    // The bound is <= so that a trailing empty part is reached and the npos check ends the loop.
    while (start <= path.size()) {
        const auto sep = path.find_first_of("/\\", start);
        const auto part = path.substr(start, sep == std::string_view::npos ? path.npos : sep - start);
        if (!part.empty()) key.append("/").append(part);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return key.empty() ? "/" : key;
}

// The (still percent-encoded) path of the request URL; empty when it does not parse.
std::string raw_path(std::string_view text) {
    // An unparsable URL gives "", which serve answers with index.html.
    const auto url = ks::url::Url::parse(text);
    return url ? std::string(url->path()) : std::string();
}

// Standard content sniffing (signatures at the start of the data; HTML by its leading tag).
// None when nothing but plain text is recognised.
std::optional<std::string> sniff(std::span<const std::uint8_t> bytes) {
    // Created on the first call and reused by every later call.
    static SoupContentSniffer* const sniffer = soup_content_sniffer_new();
    const GObjectPtr<SoupMessage> message(soup_message_new("GET", "http://app/"));
    // Without a message there is no sniffed type, so the extension decides.
    if (!message) return std::nullopt;
    const unique_handle<GBytes*, release_with<g_bytes_unref>> data(g_bytes_new(bytes.data(), bytes.size()));
    const GFreePtr<char> type(soup_content_sniffer_sniff(sniffer, message.get(), data.get(), nullptr));
    // text/plain counts as unrecognised so that, for example, a .css file gets text/css from its
    // extension.
    if (!type || std::string_view(type.get()) == "text/plain") return std::nullopt;
    return std::string(type.get());
}

// No dot, or an unknown extension, gives text/html. The dot is searched in the whole path, so
// "v1.2/page" yields extension "2/page" and so text/html.
std::string_view type_by_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const auto ext = path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    // Linear and case-sensitive: "CSS" matches nothing.
    for (const auto& [e, type] : types)
        if (e == ext) return type;
    return "text/html";
}

// Empty pieces are kept: "a;;b" gives {"a","","b"}, and "" gives {""}.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(by, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f";
    const auto b = s.find_first_not_of(blanks);
    // A string of blanks only trims to empty.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The policy with the page's script hashes added to script-src (after 'self', which a
// script-src that names hashes must keep so that the page's own script files still load).
std::string policy_header(std::string_view policy, const std::vector<std::string>& hashes) {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    for (auto piece : split(policy, ';')) {
        piece = trim(piece);
        if (piece.empty()) continue;
        // words[0] is the directive name; runs of spaces leave empty words, which are skipped.
        auto words = split(piece, ' ');
        std::vector<std::string> sources;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (!words[i].empty()) sources.emplace_back(words[i]);
        directives.emplace_back(std::string(words[0]), std::move(sources));
    }
    if (!hashes.empty()) {
        // Only the first script-src is extended.
        auto it =
            std::find_if(directives.begin(), directives.end(), [](const auto& d) { return d.first == "script-src"; });
        // Example: "default-src 'self'" with hash H becomes "default-src 'self'; script-src 'self'
        // H".
        if (it == directives.end()) it = directives.insert(directives.end(), {"script-src", {}});
        auto& sources = it->second;
        // Existing sources keep their order; 'self' is added only when missing, and the hashes go
        // last.
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
        sources.insert(sources.end(), hashes.begin(), hashes.end());
    }
    // Rebuilt with single spaces and "; " between directives.
    std::string header;
    for (const auto& [name, sources] : directives) {
        if (!header.empty()) header += "; ";
        header += name;
        for (const auto& s : sources) header.append(" ").append(s);
    }
    return header;
}

} // namespace

PageTable::PageTable(std::vector<Entry> entries, std::vector<std::string> script_hashes,
                     std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

PageTable PageTable::embedded() {
    std::vector<Entry> entries;
    for (const auto& blob : ks::desktop::embedded::pages()) entries.push_back({blob.key, blob.brotli});
    // The one generated script hash applies to every page, and /index.html has no page-specific
    // hashes.
    return PageTable(std::move(entries), {std::string(ks::desktop::embedded::script_hash())}, {{"/index.html", {}}});
}

// First matching key wins; a failed decompression also gives nullopt, so serve moves on to its
// next fallback key.
std::optional<std::vector<std::uint8_t>> PageTable::get(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.key == key) return decompress(entry.brotli);
    return std::nullopt;
}

std::vector<std::string> PageTable::hashes(std::string_view key) const {
    // Table-wide hashes come first, then those of the page.
    std::vector<std::string> out = script_hashes_;
    if (const auto it = page_hashes_.find(key); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

ks::shell::PageResponse serve(const PageTable& table, std::string_view policy, const ks::shell::PageRequest& request) {
    ks::shell::PageResponse response;
    // A window whose creation URL is unknown is answered as the main window would be.
    const std::string allow_origin =
        request.window_origin.empty() ? std::string(ks::shell::app_origin) : request.window_origin;
    response.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);

    std::string raw = raw_path(request.url);
    // Only one trailing slash is stripped, before decoding, so "/docs/" becomes "docs".
    if (raw.ends_with('/')) raw.pop_back();
    // Invalid UTF-8 after decoding is replaced instead of rejected.
    std::string path = ks::utf8::lossy(ks::url::percent_decode(raw));
    // The leading slash goes so that the ".html" and "/index.html" suffixes append cleanly.
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    std::string served_key;
    std::optional<std::vector<std::uint8_t>> bytes;
    // Example: "docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html".
    for (std::string key :
         {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"), std::string("/index.html")}) {
        if ((bytes = table.get(key))) {
            served_key = std::move(key);
            break;
        }
    }
    // Reached only when even /index.html is missing or does not decompress.
    if (!bytes) {
        response.status = 500;
        response.content_type = "text/plain";
        const std::string body = "asset not found: " + path;
        response.body.assign(body.begin(), body.end());
        return response;
    }

    response.status = 200;
    std::optional<std::string> type;
    // SVG always takes image/svg+xml from its extension. The extension comes from the request
    // path, not served_key: "docs" served from /docs/index.html falls back to text/html.
    if (!path.ends_with(".svg")) type = sniff(*bytes);
    response.content_type = type ? *type : std::string(type_by_extension(path));

    // The policy header is added only for HTML entries and a non-empty policy, with the hashes for
    // the key actually served.
    if (served_key.ends_with(".html") && !policy.empty()) {
        // The shell defines no nonce tokens, so the page text is served as it is (made valid UTF-8).
        const std::string text =
            ks::utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        response.headers.emplace_back("Content-Security-Policy", policy_header(policy, table.hashes(served_key)));
        response.body.assign(text.begin(), text.end());
    } else {
        // Non-HTML bytes are moved through unchanged.
        response.body = std::move(*bytes);
    }
    return response;
}

// Each returned closure keeps the table alive and its own copy of the policy.
ks::shell::PageServer server(std::shared_ptr<const PageTable> table, std::string policy) {
    return [table = std::move(table), policy = std::move(policy)](const ks::shell::PageRequest& request) {
        return serve(*table, policy, request);
    };
}

} // namespace ks::desktop::pages
