#pragma once
// Where the program's files live, whole-file reading and the atomic whole-file write of the
// program's JSON files.
#include "ks/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ks::files {

// A failed write: the operating system's error, its display text as the program shows it
// ("Permission denied (os error 13)", the same as os_error_text(code)), and the path the
// failed step worked on. `replaced` is set when the target already holds the new content and
// only making the replacement durable failed.
class WriteError {
public:
    WriteError() = default;
    WriteError(std::error_code code, std::string text, std::filesystem::path path)
        : code(code), path(std::move(path)), text_(std::move(text)) {}

    std::error_code code;
    std::filesystem::path path;
    bool replaced = false;
    const std::string& message() const noexcept { return text_; }

private:
    std::string text_;
};

// The name of the temporary files beside target: its extension replaced by "json.partial"
// (settings.json -> settings.json.partial). Each write adds "." and a random suffix of its own.
std::filesystem::path partial_path(const std::filesystem::path& target);

// Writes bytes as the whole new content of target so that target always holds either its old
// or its new content, even when the process dies or the machine loses power meanwhile:
// creates the missing parent folders, writes a temporary file of its own (created exclusively
// under a unique name, so concurrent writers of one target, in this process or another, never
// touch each other's file), flushes it to disk, renames it over target and flushes the folder.
// Errors are returned, never thrown; a failed write removes its temporary file. A temporary
// file left by a killed writer is never reused and harms nothing.
Result<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a regular file; none when it is missing, unreadable or a folder.
[[nodiscard]] std::optional<std::string> read_whole(const std::filesystem::path& path);

// The application data folder of `identifier`, only computed (nothing is created or looked at
// on disk): $XDG_DATA_HOME when it holds an absolute path, else ~/.local/share, where ~ is
// $HOME when it holds an absolute path, else the user's home in the password database;
// joined with the identifier. A relative value is ignored, as the XDG base directory rules
// say. The app and the native-messaging host mode both find the folder through this one rule.
class NoDataFolder {
public:
    // From a literal only: a path converts to a string, and the result must tell them apart.
    NoDataFolder() = default;
    explicit NoDataFolder(const char* what) : text_(what) {}
    // What is missing.
    const std::string& message() const noexcept { return text_; }

private:
    std::string text_;
};
Result<std::filesystem::path, NoDataFolder> data_folder(std::string_view identifier);

// The display text of an operating-system error: its message and number,
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& code);

} // namespace ks::files
