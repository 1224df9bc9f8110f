#pragma once
// The app's own pages, embedded Brotli-compressed at build time, and the serving of the
// app-page origin (kestrune://app) from them.
#include "ks/shell/pages.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ks::desktop::pages {

// One page: its key (its path with a leading "/", matched exactly) and its Brotli bytes.
struct Entry {
    std::string_view key;
    std::span<const unsigned char> brotli;
};

// Read-only and shareable between threads; each lookup decompresses into a new buffer, so
// nothing of a served page is kept between requests.
class PageTable {
public:
    // The entries' bytes must outlive the table (the embedded table points into the executable).
    PageTable(std::vector<Entry> entries, std::vector<std::string> script_hashes,
              std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // The five pages of ui/ as built into the executable, with the page script's hash.
    static PageTable embedded();

    // The page's bytes, or none when the key is absent or its bytes do not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // Every entry with its stored (compressed) bytes.
    std::span<const Entry> entries() const noexcept { return entries_; }
    // For an HTML page: the script hashes of every page, then the page's own.
    std::vector<std::string> hashes(std::string_view key) const;

private:
    std::vector<Entry> entries_;
    std::vector<std::string> script_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Answers one request of the app-page origin: finds the page for the request URL's path (with
// its fallbacks to "<path>.html", "<path>/index.html" and "/index.html"), gives it its content
// type, and for an HTML page the policy header with the script hashes added to script-src.
// Every answer carries Access-Control-Allow-Origin with the requesting window's origin.
ks::shell::PageResponse serve(const PageTable& table, std::string_view policy, const ks::shell::PageRequest& request);

// The shell's page-serving callback over a shared table and the policy.
ks::shell::PageServer server(std::shared_ptr<const PageTable> table, std::string policy);

} // namespace ks::desktop::pages
