#include "ks/desktop/downloads.hpp"

#include <ks/base/log.hpp>
#include <ks/base/utf8.hpp>

#include <system_error>

namespace ks::desktop {
namespace fs = std::filesystem;

std::string download_name(const fs::path& proposed) {
    std::string name = proposed.filename().string();
    // Only one plain component may come from the page: nothing that names the folder itself,
    // its parent, or another folder.
    bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                 name.find('\0') == std::string::npos;
    if (!plain || !ks::utf8::valid(name)) return "download";
    return name;
}

namespace {

// Anything at all at the path counts as taken: a file, a folder, also a link that points
// nowhere (it is not followed). A path that cannot be examined for another reason is free.
bool taken(const fs::path& candidate) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(candidate, ec);
    if (ec) return false;
    return status.type() != fs::file_type::not_found;
}

} // namespace

fs::path free_download_path(const fs::path& folder, std::string_view name) {
    std::string_view stem = name;
    std::string_view extension;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    fs::path candidate = folder / fs::path(std::string(name));
    for (std::uint64_t n = 1; taken(candidate); ++n)
        candidate = folder / fs::path(fmt::format("{} ({}){}", stem, n, extension));
    return candidate;
}

std::optional<fs::path> download_destination(const std::optional<fs::path>& folder, const fs::path& proposed) {
    if (!folder) return std::nullopt;
    return free_download_path(*folder, download_name(proposed));
}

void download_finished(std::string_view url, bool succeeded) {
    if (!succeeded) KS_WARN("ks_desktop", "a download failed", {"url", url});
}

ks::shell::DownloadHandler on_download(std::optional<fs::path> downloads) {
    return [downloads = std::move(downloads)](ks::shell::DownloadEvent& event) {
        if (event.kind == ks::shell::DownloadEvent::Kind::Finished) {
            download_finished(event.url, event.success);
            return true;
        }
        auto destination = download_destination(downloads, event.destination);
        if (!destination) return false;
        event.destination = std::move(*destination);
        return true;
    };
}

} // namespace ks::desktop
