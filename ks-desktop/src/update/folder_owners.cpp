#include "folder_owners.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

Result<void> check_folder(const std::string& path, const struct stat& info) {
    const std::string owner = user_text(info.st_uid);
    if (!trusted(info.st_uid))
        return Error("the folder " + path + " belongs to " + owner +
                     ", another user, who can change what is written there");
    if ((info.st_mode & S_ISVTX) != 0) return {};
    if ((info.st_mode & S_IWOTH) != 0)
        return Error("every user may write the folder " + path + ", of " + owner +
                     ", and it is not sticky: any of them can change what is written there");
    if ((info.st_mode & S_IWGRP) != 0 && group_has_others(info.st_gid))
        return Error("the group " + group_text(info.st_gid) + " may write the folder " + path + ", of " + owner +
                     ", and it is not sticky: its other members can change what is written there");
    return {};
}

Error unreadable(const std::string& path, int error) {
    return Error(path + " cannot be read: " + std::system_category().message(error) + " (os error " +
                 std::to_string(error) + ")");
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
    if (auto ok = check_folder("/", info); !ok) return ok;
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
            if (errno == ENOENT) return {};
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
            if (auto ok = check_folder(next, info); !ok) return ok;
            at = next;
        } else {
            return {};
        }
    }
    return {};
}

} // namespace ks::desktop::update
