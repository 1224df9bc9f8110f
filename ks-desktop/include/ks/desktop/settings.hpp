#pragma once
// settings.json: the organization address remembered for the next start.
//
// Written only by connect, whole and atomically; read only by setup at start, where every
// problem silently means that no organization is saved.
#include <ks/base/files.hpp>
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks::desktop {

// The record of settings.json.
struct Settings {
    std::optional<std::string> origin; // the organization address text, "https://cell.example/"
};

// The file's exact text: "{\n  \"origin\": \"https://cell.example/\"\n}" (no final line feed).
std::string settings_text(const Settings& settings);

// Reads the record from the file's text: an object whose "origin" is a string or null (other
// members ignored, a second "origin" refused, a missing one null), or a one-element array
// holding that value. None when the text is not such a record.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);

// Writes settings.json at path: parent folders created, the text written to
// settings.json.partial beside it, then renamed over it.
ks::Result<void, ks::files::WriteError> save_settings(const std::filesystem::path& path, const Settings& settings);

// The saved organization address: settings.json at path read as the record and its origin run
// through the address rules again. None on any failure (no file, unreadable, a folder, not the
// record, no origin, an address the rules refuse); logs nothing.
[[nodiscard]] std::optional<ks::url::Url> read_saved_address(const std::filesystem::path& path);

} // namespace ks::desktop
