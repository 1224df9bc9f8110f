#pragma once
// The folder bindings: which folder on this computer belongs to which project of which
// organization. Kept in memory and mirrored whole into folders.json on every change.
#include <ks/base/result.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace ks::local {

struct Binding {
    std::string origin;         // organization address text, ending in "/"
    std::string project;        // the project's id
    std::string name;           // the project's name when it was bound
    std::filesystem::path path; // canonical folder path (as read, when it came from the file)

    friend bool operator==(const Binding&, const Binding&) = default;
};

// The error of bind and unbind.
struct BindError {
    struct NotAFolder {
        std::filesystem::path given;
    };
    struct Taken {
        std::filesystem::path canonical;
        std::string holder;
    };
    struct Io {
        std::string text;
    };
    std::variant<NotAFolder, Taken, Io> kind;

    // "<path> is not a folder", "<path> is already bound to <name>", or the I/O error's text.
    std::string message() const;
};

class Folders {
public:
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Binds the folder to (origin, project). The folder is canonicalized and must be an
    // existing directory; a folder held by another (origin, project) is Taken. The change
    // is kept only when folders.json was replaced (a failure after the replacement is logged
    // and the change kept, since the file has it).
    ks::Result<Binding, BindError> bind(std::string_view origin, std::string_view project, std::string_view name,
                                        const std::filesystem::path& folder);
    // Removes the bindings of (origin, project) and rewrites folders.json, also when nothing
    // was removed. Only BindError::Io occurs; on it nothing changes.
    ks::Result<void, BindError> unbind(std::string_view origin, std::string_view project);
    // Copies of the bindings of that origin (compared byte for byte), in list order.
    std::vector<Binding> bindings_for(std::string_view origin) const;
    // bindings_for(origin) as compact JSON, kept until the list changes and shared with every
    // caller meanwhile (each answer of the local API would copy it otherwise). Null when a path
    // is not valid UTF-8.
    std::shared_ptr<const std::string> compact_json_for(std::string_view origin) const;
    // The project of the binding of that origin whose path is the folder's canonical path.
    // Stored paths compare in their lexically normal form without a trailing separator; a path
    // with a NUL is no folder.
    std::optional<std::string> project_for_folder(std::string_view origin, const std::string& folder) const;

private:
    friend Folders load_folders(std::filesystem::path path);
    Folders(std::filesystem::path path, std::vector<Binding> list, bool unreadable);

    // Writes the list, under the lock, and makes it the store's once folders.json holds it;
    // moves an unreadable former file aside first.
    ks::Result<void, std::string> save_locked(std::vector<Binding> next);
    void replace_list_locked(std::vector<Binding> next);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::vector<Binding> list_;
    // Each binding's path as compared (lexically normal, no trailing separator), by index.
    std::vector<std::string> keys_;
    // The file existed but did not read: keep it as folders.json.bad before replacing it.
    bool unreadable_ = false;
    // The last answer of compact_json_for; reset by every change of the list.
    mutable std::string cached_origin_;
    mutable std::shared_ptr<const std::string> cached_json_;
};

// Opens the store: the file's bindings, or none when it is missing, unreadable or malformed.
// A file that did not read is moved aside, to the first free name of folders.json.bad,
// folders.json.bad.2, ..., before the first save replaces it (one WARN).
Folders load_folders(std::filesystem::path path);

// Reads folders.json text: an array of objects {origin, project, name, path} (members in
// any order, others ignored, each of the four once and a string) or arrays of four strings.
// None when the text is not that.
[[nodiscard]] std::optional<std::vector<Binding>> parse_folders(std::string_view text);

// The file text of a list: pretty-printed, two-space indent, no final line feed; "[]" when
// empty. None when a path is not valid UTF-8.
[[nodiscard]] std::optional<std::string> folders_text(const std::vector<Binding>& list);

// The list as compact JSON for the local API. None when a path is not valid UTF-8.
[[nodiscard]] std::optional<std::string> folders_compact_json(const std::vector<Binding>& list);

inline constexpr std::string_view invalid_utf8_text = "path contains invalid UTF-8 characters";

} // namespace ks::local
