#pragma once
// Where downloads of the application's windows go: always the user's Downloads folder, under
// the name the engine proposes, numbered "stem (n).ext" when that name is taken. Never asks.
//
// The name is reduced to one plain file name, and a name counts as taken when anything at all
// is there (a dangling link too), so a download never lands outside the folder or on top of
// an existing entry.
#include <ks/shell/window.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks::desktop {

// The file name a download gets from the proposed destination: its last component when that
// is UTF-8 text and a plain name, else "download".
std::string download_name(const std::filesystem::path& proposed);

// The first free path in folder for name: name itself, then "stem (1).ext", "stem (2).ext",
// ... where the extension starts at the last dot unless that dot is the first character.
std::filesystem::path free_download_path(const std::filesystem::path& folder, std::string_view name);

// The destination of a requested download: none (cancel the download) without a Downloads
// folder, else the free path for the proposed destination's name.
std::optional<std::filesystem::path> download_destination(const std::optional<std::filesystem::path>& folder,
                                                          const std::filesystem::path& proposed);

// A finished download: a failed one is logged as WARN "a download failed" with its URL.
void download_finished(std::string_view url, bool succeeded);

// The download handler of the main and the agent window, holding the Downloads folder looked
// up when the window was built (none: every download of the window is cancelled).
ks::shell::DownloadHandler on_download(std::optional<std::filesystem::path> downloads);

} // namespace ks::desktop
