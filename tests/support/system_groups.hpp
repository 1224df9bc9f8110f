#pragma once
// Groups of the system's databases, for tests that act as other users (as root).
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

namespace ks::test {

// A group that has no member but whoever is given it: no group entry names it, and no user has it
// as their own group. As a user's own group is when nobody else is in it.
inline gid_t group_without_members() {
    for (gid_t gid = 65530;; --gid) {
        bool taken = ::getgrgid(gid) != nullptr;
        ::setpwent();
        for (const passwd* user; !taken && (user = ::getpwent()) != nullptr;) taken = user->pw_gid == gid;
        ::endpwent();
        if (!taken) return gid;
    }
}

// The group of Debian's system user daemon, its own: a group with a member who is neither the
// tests' users nor root.
inline gid_t group_of_daemon() {
    const passwd* daemon = ::getpwnam("daemon");
    return daemon ? daemon->pw_gid : 1;
}

} // namespace ks::test
