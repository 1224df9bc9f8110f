#include "folder_owners.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ks::desktop::update {
namespace {

// Links followed on one way before it is given up, as the kernel's own bound.
constexpr int max_links = 40;

// A lookup of a user or group database entry into a buffer that grows while the entry does not
// fit, up to a bound no sane entry reaches.
template <class Entry, class Lookup>
bool look_up(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(4096);
    while (true) {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr;
    }
}

std::string user_text(uid_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    if (look_up(entry, buffer,
                [&](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }))
        return std::string(entry.pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string group_text(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    if (look_up(entry, buffer,
                [&](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); }))
        return std::string(entry.gr_name) + " (gid " + std::to_string(gid) + ")";
    return "gid " + std::to_string(gid);
}

bool trusted(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// Whether a user other than this one and root is a member of the group: listed in it, or with it
// as their own group.
bool group_has_others(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    bool others = false;
    if (look_up(entry, buffer,
                [&](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); })) {
        for (char** member = entry.gr_mem; member && *member && !others; ++member) {
            passwd user{};
            std::vector<char> user_buffer;
            // A member unknown to the user database is no user known to be this one.
            others = !look_up(user, user_buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
                return ::getpwnam_r(*member, e, b, n, f);
            }) || !trusted(user.pw_uid);
        }
    }
    ::setpwent();
    passwd user{};
    std::vector<char> user_buffer(4096);
    for (passwd* found = nullptr; !others;) {
        const int error = ::getpwent_r(&user, user_buffer.data(), user_buffer.size(), &found);
        if (error == ERANGE && user_buffer.size() < (1u << 20)) {
            user_buffer.resize(user_buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) break;
        others = user.pw_gid == gid && !trusted(user.pw_uid);
    }
    ::endpwent();
    return others;
}

Error unreadable(const std::string& path, int error) {
    return Error(path + " cannot be read: " + std::system_category().message(error) + " (os error " +
                 std::to_string(error) + ")");
}

// One who besides its owner may write a folder: every user, its own group, or a user or group
// that its access control list names.
struct Writer {
    enum Kind { all, group, listed_user, listed_group } kind;
    unsigned id = 0;
};

// A list as the kernel keeps it in the folder's attribute: a version, then (tag, permissions, id)
// entries, little-endian, in the order user, group, mask, others.
constexpr std::uint32_t acl_version = 2;
constexpr unsigned acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10, acl_other = 0x20,
                   acl_write = 0x02;
constexpr const char* access_list = "system.posix_acl_access";
constexpr const char* default_list = "system.posix_acl_default";

// The installer reads the lists with getfacl, which a system may lack: where it would need it,
// this check says what the installer would say rather than fetch an update that cannot install.
// It looks for getfacl as sh's command -v does, in PATH or in sh's own path without one.
bool getfacl_found() {
    const char* value = std::getenv("PATH");
    const std::string path = value ? value : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = end == start ? "." : path.substr(start, end - start);
        struct stat info {};
        const std::string program = folder + "/getfacl";
        if (::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(program.c_str(), X_OK) == 0)
            return true;
        if (end == path.size()) return false;
        start = end + 1;
    }
}

// Whether ls would mark the folder as holding a list, of either kind, which the installer then
// reads with getfacl.
bool has_list(const std::string& path) {
    return ::lgetxattr(path.c_str(), access_list, nullptr, 0) >= 0 ||
           ::lgetxattr(path.c_str(), default_list, nullptr, 0) >= 0;
}

// The writers that the list `name` of a folder whose group is `gid` names: every user by its
// others' entry, then, within the mask, the folder's own group and the users and groups it names,
// in the order the installer's copy of the rule names them (getfacl's order). Nothing when the
// folder has no such list.
Result<std::optional<std::vector<Writer>>> listed(const std::string& path, const char* name, gid_t gid) {
    if (has_list(path) && !getfacl_found())
        return Error("the folder " + path +
                     " has an access control list, which the installer reads with getfacl: install it (Debian's "
                     "package acl) and install again");
    std::vector<unsigned char> acl(4096);
    const ssize_t size = ::lgetxattr(path.c_str(), name, acl.data(), acl.size());
    if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) return unreadable("the access control list of " + path, errno);
        return std::optional<std::vector<Writer>>();
    }
    const auto number = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = bytes; i-- > 0;) value = value << 8 | acl[at + i];
        return value;
    };
    if (size < 4 || (size - 4) % 8 != 0 || number(0, 4) != acl_version)
        return Error("the access control list of " + path + " cannot be read: its format is not known");
    std::vector<Writer> writers;
    bool masked = false;
    for (std::size_t at = 4; at < static_cast<std::size_t>(size); at += 8) {
        const bool writes = (number(at + 2, 2) & acl_write) != 0;
        if (number(at, 2) == acl_other && writes) writers.push_back({Writer::all});
        if (number(at, 2) == acl_mask) masked = !writes;
    }
    if (masked) return std::optional(writers);
    for (std::size_t at = 4; at < static_cast<std::size_t>(size); at += 8) {
        if ((number(at + 2, 2) & acl_write) == 0) continue;
        const unsigned tag = number(at, 2), id = number(at + 4, 4);
        if (tag == acl_user && !trusted(id)) writers.push_back({Writer::listed_user, id});
        if (tag == acl_group_obj) writers.push_back({Writer::group, gid});
        if (tag == acl_group) writers.push_back({Writer::listed_group, id});
    }
    return std::optional(writers);
}

// Who besides its owner may write a folder: by its access control list when it has one, else by
// its mode.
Result<std::vector<Writer>> writers_of(const std::string& path, const struct stat& info) {
    auto list = listed(path, access_list, info.st_gid);
    if (!list) return list.error();
    if (*list) return std::move(**list);
    std::vector<Writer> writers;
    if ((info.st_mode & S_IWOTH) != 0) writers.push_back({Writer::all});
    if ((info.st_mode & S_IWGRP) != 0) writers.push_back({Writer::group, info.st_gid});
    return writers;
}

// Refuses `what`, of `owner`, when one of `writers` is another user or a group with another
// member. `by` says how every user or the folder's own group may write, `by_list` how a user or
// group the list names may, `why` what the folder is for.
Result<void> refuse(const std::vector<Writer>& writers, const std::string& what, const std::string& owner,
                    const std::string& by, const std::string& by_list, const std::string& why) {
    const std::string may = " may write " + what + ", of " + owner;
    const std::string changes = " can change what is written there";
    for (const Writer& writer : writers) {
        switch (writer.kind) {
        case Writer::all: return Error("every user" + may + by + why + "any of them" + changes);
        case Writer::group:
            if (group_has_others(writer.id))
                return Error("the group " + group_text(writer.id) + may + by + why + "its other members" + changes);
            break;
        case Writer::listed_user:
            return Error(user_text(writer.id) + ", another user," + may + by_list + why + "that user" + changes);
        case Writer::listed_group:
            if (group_has_others(writer.id))
                return Error("the group " + group_text(writer.id) + may + by_list + why + "its other members" +
                             changes);
            break;
        }
    }
    return {};
}

// A folder on the way is the user's or root's, and sticky when other users may write it. A
// final folder holds the installer's files, and no other user may write it at all: in it, even
// sticky, another user could put a name first, or leave a pipe that a reader waits on for ever.
// The .run's installer holds the same rule, and the same messages, in check_entry of
// scripts/package-install.sh: a change to one belongs in the other.
Result<void> check_folder(const std::string& path, const struct stat& info, bool final) {
    const std::string owner = user_text(info.st_uid);
    if (!trusted(info.st_uid))
        return Error("the folder " + path + " belongs to " + owner +
                     ", another user, who can change what is written there");
    if (!final && (info.st_mode & S_ISVTX) != 0) return {};
    auto writers = writers_of(path, info);
    if (!writers) return writers.error();
    return refuse(*writers, "the folder " + path, owner, "", ", by its access control list",
                  final ? ", where the installer puts its files: " : ", and it is not sticky: ");
}

// A folder that the installer makes in `path` takes its default access control list for its own
// (mkdir's mode bounds none of it), and its group is the folder's when that is setgid, else the
// user's. The installer refuses one that would let another user write it before it makes any,
// as check_inherited of scripts/package-install.sh.
Result<void> check_inherited(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return unreadable(path, errno);
    auto list = listed(path, default_list, (info.st_mode & S_ISGID) != 0 ? info.st_gid : ::getegid());
    if (!list) return list.error();
    if (!*list) return {};
    const std::string by = ", by its default access control list";
    return refuse(**list, "the folders made in " + path, user_text(info.st_uid), by, by, ": ");
}

// Puts the names of `path` on the stack, its first name last.
void push_names(std::vector<std::string>& names, const std::string& path) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start) names.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        end = slash;
    }
}

} // namespace

Result<void> no_other_user_can_change(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat("/", &info) != 0) return unreadable("/", errno);
    if (auto ok = check_folder("/", info, false); !ok) return ok;
    std::vector<std::string> names;
    push_names(names, folder.string());
    std::string at; // the folder the way has reached, as it really is; empty for the root
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
            continue;
        }
        const std::string next = at + "/" + name;
        if (::lstat(next.c_str(), &info) != 0) {
            if (errno == ENOENT) return check_inherited(at.empty() ? "/" : at);
            return unreadable(next, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > max_links)
                return Error("the way to " + folder.string() + " passes more than " + std::to_string(max_links) +
                             " links");
            if (!trusted(info.st_uid))
                return Error("the link " + next + " belongs to " + user_text(info.st_uid) +
                             ", another user, who can lead it elsewhere");
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0) return unreadable(next, errno);
            if (length == PATH_MAX) return Error("the link " + next + " leads to a path longer than a path may be");
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with('/')) at.clear();
            push_names(names, target);
        } else if (S_ISDIR(info.st_mode)) {
            if (auto ok = check_folder(next, info, false); !ok) return ok;
            at = next;
        } else if (info.st_uid != ::geteuid()) {
            // In a sticky folder only its owner can move it away.
            return Error(next + " belongs to " + user_text(info.st_uid) +
                         ", another user, and is not a folder, where the installer needs one");
        } else {
            return Error(next + " is not a folder, where the installer needs one: move it away and install again");
        }
    }
    // The folder itself, reached.
    const std::string reached = at.empty() ? "/" : at;
    if (::stat(reached.c_str(), &info) != 0) return unreadable(reached, errno);
    return check_folder(reached, info, true);
}

} // namespace ks::desktop::update
