// The native-messaging host mode as the real executable runs it.
#include "local_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace fs = std::filesystem;

namespace {

struct Run {
    int code = -1;
    std::string out, err;
    std::string unread; // what was left in the standard input pipe
    std::chrono::milliseconds took{};
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// The environment of the child: HOME and XDG_DATA_HOME as given (none: unset).
struct Env {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
};

Run run_binary(const std::string& argument, const Env& environment, const fs::path& cwd);

Run run_binary(const std::string& argument, const fs::path& home, const fs::path& cwd) {
    return run_binary(argument, Env{home.string(), (home / "data").string()}, cwd);
}

Run run_binary(const std::string& argument, const Env& environment, const fs::path& cwd) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const std::string input = "{\"text\":\"hello\"}";
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        std::vector<std::string> vars{"KESTRUNE_LOG=debug"};
        if (environment.home) vars.push_back("HOME=" + *environment.home);
        if (environment.xdg_data_home) vars.push_back("XDG_DATA_HOME=" + *environment.xdg_data_home);
        std::vector<char*> env;
        for (auto& v : vars) env.push_back(v.data());
        env.push_back(nullptr);
        char* const argv[] = {const_cast<char*>(KS_BINARY), const_cast<char*>(argument.c_str()), nullptr};
        execve(KS_BINARY, argv, env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Run r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    close(in[1]);
    // The child's copies are closed: the pipe now holds exactly what it did not read.
    r.unread = drain(in[0]);
    close(in[0]);
    close(out[0]);
    close(err[0]);
    return r;
}

std::vector<fs::path> everything_under(const fs::path& root) {
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
    return all;
}

} // namespace

TEST(HostMode, EndsAtOnceAndTouchesNothing) {
    ks::test::TempDir home, cwd;
    const auto r = run_binary("chrome-extension://abcdefghijklmnopabcdefghijklmnop/", home.path, cwd.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.unread, "{\"text\":\"hello\"}");
    // A bound against waiting for input that never ends, not a speed figure.
    EXPECT_LT(r.took, std::chrono::seconds(30));
    EXPECT_TRUE(everything_under(home.path).empty());
    EXPECT_TRUE(everything_under(cwd.path).empty());
}

// The host mode finds its folder by the app's own rule: a relative XDG_DATA_HOME is ignored and
// a missing HOME is looked up in the password database, so neither ends the mode with code 1.
TEST(HostMode, FindsItsFolderWhereTheAppWould) {
    ks::test::TempDir home, cwd;
    const Env environments[] = {
        {home.path.string(), std::string("relative/data")},
        {home.path.string(), std::string("")},
        {std::nullopt, std::nullopt},
        {std::nullopt, std::string("relative")},
    };
    for (const auto& environment : environments) {
        const auto r = run_binary("chrome-extension://abcdefghijklmnopabcdefghijklmnop/", environment, cwd.path);
        EXPECT_EQ(r.code, 0) << environment.home.value_or("(no HOME)") << " "
                             << environment.xdg_data_home.value_or("(no XDG_DATA_HOME)");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(everything_under(home.path).empty());
    EXPECT_TRUE(everything_under(cwd.path).empty());
}
