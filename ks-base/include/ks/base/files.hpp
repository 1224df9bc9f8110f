#pragma once
// Whole-file reading and the atomic whole-file write of the program's JSON files.
#include "ks/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ks::files {

// A failed write: the operating system's error, its display text as the program shows it
// ("Permission denied (os error 13)", the same as os_error_text(code)), and the path the
// failed step worked on.
struct WriteError {
    std::error_code code;
    std::string text;
    std::filesystem::path path;
    const std::string& message() const noexcept { return text; }
};

// The temporary file beside target: its extension replaced by "json.partial"
// (settings.json -> settings.json.partial).
std::filesystem::path partial_path(const std::filesystem::path& target);

// Writes bytes as the whole new content of target so that target always holds either its old
// or its new content, even when the process dies or the machine loses power meanwhile:
// creates the missing parent folders, writes the temporary file (created or truncated),
// flushes it to disk, renames it over target and flushes the folder. Errors are returned,
// never thrown; after a failed write the temporary file may stay behind.
Result<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a regular file; none when it is missing, unreadable or a folder.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// The display text of an operating-system error: its message and number,
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& code);

} // namespace ks::files
