#pragma once
// Groups of the system's databases, for tests that act as other users (as root).
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
// list. Both are removed again at the end. Test programs run side by side, on one machine too:
// the names hold the process's id, a name in use is passed over for the next, and only what this
// one made is removed.
class ListedMember {
public:
    // Tests side by side may hold the databases' locks, so the making is tried again for a while.
    explicit ListedMember(const std::string& name) : base_(name + "-" + std::to_string(::getpid())) {
        for (int attempt = 0; attempt < 50 && gid_ == 0; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!group_made_) group_made_ = make("groupadd ", group_, "-team");
            if (!user_made_)
                user_made_ = make("useradd --no-create-home --no-user-group --gid nogroup --shell /usr/sbin/nologin ",
                                  user_, "-member");
            if (!group_made_ || !user_made_) continue;
            (void)run("gpasswd --add " + user_ + " " + group_);
            const group* made = ::getgrnam(group_.c_str());
            if (made && made->gr_mem && made->gr_mem[0] && user_ == made->gr_mem[0]) gid_ = made->gr_gid;
        }
    }
    ~ListedMember() {
        if (user_made_) remove("userdel " + user_);
        if (group_made_) remove("groupdel " + group_);
    }
    ListedMember(const ListedMember&) = delete;
    ListedMember& operator=(const ListedMember&) = delete;

    gid_t gid() const { return gid_; }
    const std::string& group_name() const { return group_; }
    bool made() const { return gid_ != 0; }

private:
    // The command's exit status.
    static int run(const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Tried again while another holds the databases' locks; 6 says the name is gone.
    static void remove(const std::string& command) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int status = run(command);
            if (status == 0 || status == 6) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Makes `name` with `command`, under a name of this process's within the 32 characters that
    // useradd and groupadd take; both answer 9 for a name in use, a leftover of another process
    // that had this id, which the next try passes over.
    bool make(const std::string& command, std::string& name, const std::string& suffix) {
        const std::string tail = (passed_ > 0 ? "-" + std::to_string(passed_) : "") + suffix;
        name = base_.substr(0, 32 - tail.size()) + tail;
        const int status = run(command + name);
        if (status == 9) ++passed_;
        return status == 0;
    }

    std::string base_, user_, group_;
    int passed_ = 0;
    bool user_made_ = false, group_made_ = false;
    gid_t gid_ = 0;
};

} // namespace ks::test
