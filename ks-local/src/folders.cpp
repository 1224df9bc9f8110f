#include "ks/local/folders.hpp"

#include "ks/base/files.hpp"
#include "ks/base/json.hpp"
#include "ks/base/log.hpp"
#include "ks/base/utf8.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ks::local {
namespace {

constexpr std::string_view log_target = "ks_local::folders";

std::string shown(const fs::path& p) {
    return utf8::lossy(p.native());
}

// Room for a folder's final path: the system's answer is read into `read`, without an
// allocation (this runs on every credential request); the fallback's result is kept in
// `resolved`.
struct FinalPathRoom {
    std::array<char, PATH_MAX> read;
    std::string resolved;
};

// This process's descriptor folder in /proc, opened once: asking it for one entry spares each
// request the walk through "/proc", "self" and "fd". -1 without /proc.
int descriptor_folder() {
    static const int folder = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

// The folder's final path as the system reports it for the opened entry: absolute, links and
// dot segments resolved; a view into `room`. Opening and asking costs three system calls
// whatever the depth.
std::optional<std::string_view> final_path(const std::string& folder, FinalPathRoom& room) {
    // A NUL would end the name the system sees early: "/bound\0junk" would resolve as "/bound".
    if (folder.empty() || folder.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 16> entry{};
    std::to_chars(entry.data(), entry.data() + entry.size() - 1, fd);
    auto& target = room.read;
    const ssize_t n = ::readlinkat(descriptor_folder(), entry.data(), target.data(), target.size());
    ::close(fd);
    if (n > 0 && static_cast<std::size_t>(n) < target.size() && target[0] == '/')
        return std::string_view(target.data(), static_cast<std::size_t>(n));
    // Without /proc: resolve component by component.
    std::error_code ec;
    const auto resolved = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    room.resolved = resolved.native();
    return room.resolved;
}

// Whether an absolute path is written in normal form already: no empty, "." or ".." segment
// and no trailing separator.
bool written_normal(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Whether an absolute path in normal form names an entry reached through no link. Such a path
// is its own final path, and this costs two system calls (open refusing links, close) where
// the final path costs three. False as well where the system cannot tell.
bool reached_without_links(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// Paths compare component by component: the lexically normal form ("." segments and repeated
// separators folded, ".." applied) without a trailing separator, so that "/x/a/" written by
// hand in folders.json is the folder "/x/a".
std::string comparable(const fs::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool same_pair(const Binding& b, std::string_view origin, std::string_view project) {
    return b.origin == origin && b.project == project;
}

ks::json::OrderedJson to_json(const std::vector<Binding>& list) {
    auto array = ks::json::OrderedJson::array();
    for (const auto& b : list) {
        ks::json::OrderedJson o;
        o["origin"] = b.origin;
        o["project"] = b.project;
        o["name"] = b.name;
        o["path"] = b.path.native();
        array.push_back(std::move(o));
    }
    return array;
}

bool all_text(const std::vector<Binding>& list) {
    for (const auto& b : list)
        if (!utf8::valid(b.path.native())) return false;
    return true;
}

std::vector<std::string> comparable_paths(const std::vector<Binding>& list) {
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const auto& b : list) keys.push_back(comparable(b.path));
    return keys;
}

// Moves `from` to the first free name of "<from>.bad", "<from>.bad.2", "<from>.bad.3", ...:
// a copy kept from an earlier start is never replaced. Answers the name taken.
ks::Result<fs::path, std::error_code> move_to_free_name(const fs::path& from) {
    std::error_code ec;
    for (int n = 1; n <= 1000; ++n) {
        fs::path to = from;
        to += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
        // A file system that cannot refuse to replace: look first.
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        fs::rename(from, to, ec);
        if (ec) return ec;
        return to;
    }
    return std::make_error_code(std::errc::file_exists);
}

} // namespace

std::string BindError::message() const {
    struct Visitor {
        std::string operator()(const NotAFolder& e) const { return fmt::format("{} is not a folder", shown(e.given)); }
        std::string operator()(const Taken& e) const {
            return fmt::format("{} is already bound to {}", shown(e.canonical), e.holder);
        }
        std::string operator()(const Io& e) const { return e.text; }
    };
    return std::visit(Visitor{}, kind);
}

std::optional<std::vector<Binding>> parse_folders(std::string_view text) {
    auto parsed = ks::json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    static constexpr std::array<ks::json::FieldSpec, 4> fields{{
        {"origin", ks::json::Kind::String},
        {"project", ks::json::Kind::String},
        {"name", ks::json::Kind::String},
        {"path", ks::json::Kind::String},
    }};
    std::vector<Binding> list;
    list.reserve(parsed->size());
    for (const auto& element : *parsed) {
        auto record = ks::json::read_record(element, fields, "binding");
        if (!record) return std::nullopt;
        const auto& r = *record;
        list.push_back(Binding{r[0]->get<std::string>(), r[1]->get<std::string>(), r[2]->get<std::string>(),
                               fs::path(r[3]->get<std::string>())});
    }
    return list;
}

std::optional<std::string> folders_text(const std::vector<Binding>& list) {
    if (!all_text(list)) return std::nullopt;
    return ks::json::pretty(to_json(list));
}

std::optional<std::string> folders_compact_json(const std::vector<Binding>& list) {
    if (!all_text(list)) return std::nullopt;
    return ks::json::compact(to_json(list));
}

Folders::Folders(fs::path path, std::vector<Binding> list, bool unreadable)
    : path_(std::move(path)), list_(std::move(list)), keys_(comparable_paths(list_)), unreadable_(unreadable) {}

void Folders::replace_list_locked(std::vector<Binding> next) {
    keys_ = comparable_paths(next);
    list_ = std::move(next);
    cached_json_.reset();
}

Folders load_folders(fs::path path) {
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(path, ec));
    std::vector<Binding> list;
    bool unreadable = false;
    if (present) {
        auto bytes = ks::files::read_whole(path);
        auto parsed = bytes ? parse_folders(*bytes) : std::nullopt;
        if (parsed)
            list = std::move(*parsed);
        else
            unreadable = true;
    }
    return Folders(std::move(path), std::move(list), unreadable);
}

ks::Result<void, std::string> Folders::save_locked(std::vector<Binding> next) {
    auto text = folders_text(next);
    if (!text) return std::string(invalid_utf8_text);
    if (unreadable_) {
        // A file that did not read may still be worth something to the user: keep it.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path_, ec))) {
            auto kept = move_to_free_name(path_);
            if (!kept)
                return fmt::format("cannot keep {} aside: {}", shown(path_), ks::files::os_error_text(kept.error()));
            KS_WARN(log_target, "folders.json did not read and was kept aside", {"path", shown(path_)},
                    {"kept", shown(*kept)});
        }
        unreadable_ = false;
    }
    auto written = ks::files::write_atomic(path_, *text);
    if (!written && !written.error().replaced) return written.error().message();
    // Once the file was replaced, the list follows it, whatever failed after the rename.
    if (!written)
        KS_WARN(log_target, "folders.json was replaced but may not survive a crash", {"path", shown(path_)},
                {"err", written.error().message()});
    replace_list_locked(std::move(next));
    return {};
}

ks::Result<Binding, BindError> Folders::bind(std::string_view origin, std::string_view project, std::string_view name,
                                             const fs::path& folder) {
    std::error_code ec;
    FinalPathRoom room;
    const auto resolved_text = final_path(folder.native(), room);
    if (!resolved_text) return BindError{BindError::NotAFolder{folder}};
    fs::path resolved(*resolved_text);
    if (!fs::is_directory(fs::status(resolved, ec)) || ec) return BindError{BindError::NotAFolder{folder}};

    Binding binding{std::string(origin), std::string(project), std::string(name), std::move(resolved)};
    const std::string key = comparable(binding.path);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (keys_[i] == key && !same_pair(list_[i], origin, project))
            return BindError{BindError::Taken{binding.path, list_[i].name}};

    std::vector<Binding> next;
    next.reserve(list_.size() + 1);
    for (const auto& b : list_)
        if (!same_pair(b, origin, project)) next.push_back(b);
    next.push_back(binding);
    // A path that is not text cannot be written, so it never enters the list either.
    auto saved = save_locked(std::move(next));
    if (!saved) return BindError{BindError::Io{std::move(saved.error())}};
    return binding;
}

ks::Result<void, BindError> Folders::unbind(std::string_view origin, std::string_view project) {
    std::lock_guard lock(mutex_);
    std::vector<Binding> next;
    next.reserve(list_.size());
    for (const auto& b : list_)
        if (!same_pair(b, origin, project)) next.push_back(b);
    auto saved = save_locked(std::move(next));
    if (!saved) return BindError{BindError::Io{std::move(saved.error())}};
    return {};
}

std::shared_ptr<const std::string> Folders::compact_json_for(std::string_view origin) const {
    std::lock_guard lock(mutex_);
    if (!cached_json_ || cached_origin_ != origin) {
        std::vector<Binding> own;
        for (const auto& b : list_)
            if (b.origin == origin) own.push_back(b);
        cached_origin_ = origin;
        auto json = folders_compact_json(own);
        cached_json_ = json ? std::make_shared<const std::string>(std::move(*json)) : nullptr;
    }
    return cached_json_;
}

std::vector<Binding> Folders::bindings_for(std::string_view origin) const {
    std::vector<Binding> out;
    std::lock_guard lock(mutex_);
    for (const auto& b : list_)
        if (b.origin == origin) out.push_back(b);
    return out;
}

std::optional<std::string> Folders::project_for_folder(std::string_view origin, const std::string& folder) const {
    // The usual ask names a bound folder as it was bound, through no link: its text is its final
    // path. Any other ask, a miss included, is answered from the final path the system reports.
    if (written_normal(folder) && folder.find('\0') == std::string::npos) {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < list_.size(); ++i) {
            if (keys_[i] != folder || list_[i].origin != origin) continue;
            std::string project = list_[i].project;
            lock.unlock(); // the list may change meanwhile; the answer is the one found here
            if (reached_without_links(folder)) return project;
            break;
        }
    }
    FinalPathRoom room;
    const auto key = final_path(folder, room);
    if (!key) return std::nullopt;
    // The system's final path is already in normal form; only the stored ones need folding.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (keys_[i] == *key && list_[i].origin == origin) return list_[i].project;
    return std::nullopt;
}

} // namespace ks::local
