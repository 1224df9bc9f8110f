#pragma once
// Groups of the system's databases, for tests that act as other users (as root).
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

// A user of the system, made for a test, who is a listed member of a group also made for it and
// not its own group: the group has a member other than the test's users and root only by its
// list. Both are removed again at the end. Each test names its own, as tests run side by side.
class ListedMember {
public:
    // Tests side by side may hold the databases' locks, so the making is tried again for a while.
    explicit ListedMember(const std::string& name) : user_(name + "-member"), group_(name + "-team") {
        for (int attempt = 0; attempt < 50 && gid_ == 0; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            remove();
            run("groupadd " + group_);
            run("useradd --no-create-home --no-user-group --gid nogroup --shell /usr/sbin/nologin " + user_);
            run("gpasswd --add " + user_ + " " + group_);
            const group* made = ::getgrnam(group_.c_str());
            if (made && made->gr_mem && made->gr_mem[0] && user_ == made->gr_mem[0]) gid_ = made->gr_gid;
        }
    }
    ~ListedMember() { remove(); }
    ListedMember(const ListedMember&) = delete;
    ListedMember& operator=(const ListedMember&) = delete;

    gid_t gid() const { return gid_; }
    const std::string& group_name() const { return group_; }
    bool made() const { return gid_ != 0; }

private:
    static void run(const std::string& command) { (void)std::system((command + " >/dev/null 2>&1").c_str()); }
    void remove() const {
        run("userdel " + user_);
        run("groupdel " + group_);
    }

    std::string user_, group_;
    gid_t gid_ = 0;
};

} // namespace ks::test
