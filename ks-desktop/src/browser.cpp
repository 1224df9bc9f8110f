#include "ks/desktop/browser.hpp"

#include <ks/base/log.hpp>
#include <ks/base/utf8.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace ks::desktop::browser {
namespace {

constexpr std::string_view log_target = "ks_desktop::browser";

// The words of text (well-formed UTF-8), split at runs of white space.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        const auto cp = ks::utf8::decode(text, i);
        if (!cp) ++i; // only for ill-formed text, which callers check for first
        if (cp && ks::utf8::white_space(*cp)) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(start, i - start));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
        out.append(text.substr(from, at - from));
        out.append(with);
    }
    out.append(text.substr(from));
    return out;
}

} // namespace

std::vector<Command> browser_commands(std::string_view value, std::string_view url) {
    std::vector<Command> commands;
    if (!ks::utf8::valid(value) || words(value).empty()) return commands;
    std::size_t from = 0;
    while (true) {
        std::size_t colon = value.find(':', from);
        std::string_view entry = value.substr(from, colon == std::string_view::npos ? colon : colon - from);
        Command argv = words(entry);
        if (!argv.empty()) {
            bool substitute = false;
            for (std::size_t k = 1; k < argv.size(); ++k) substitute |= argv[k].find("%s") != std::string::npos;
            if (substitute) {
                for (std::size_t k = 1; k < argv.size(); ++k) argv[k] = replace_all(argv[k], "%s", url);
            } else {
                argv.emplace_back(url);
            }
            commands.push_back(std::move(argv));
        }
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    return commands;
}

ks::Result<pid_t, std::string> spawn_detached(const Command& argv) {
    if (argv.empty()) return std::string("no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with an empty signal mask and the default action for the signals the
    // application may ignore (SIGPIPE above all).
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fmt::format("{} (os error {})", std::strerror(rc), rc);

    // Reap the child by its own pid so that it never stays a zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

ks::Result<void, std::string> open_url(std::string_view url, const std::optional<std::string>& browser,
                                       const Spawner& spawn, const SystemOpener& system) {
    if (browser) {
        for (const Command& argv : browser_commands(*browser, url)) {
            auto started = spawn(argv);
            if (started) return {};
            KS_WARN(log_target, "a browser in BROWSER did not start", {"err", started.error()}, {"program", argv[0]});
        }
    }
    return system(url);
}

ks::Result<void, std::string> open_in_browser(ks::shell::App& app, std::string_view url) {
    std::optional<std::string> browser;
    if (const char* value = std::getenv("BROWSER")) browser = value;
    auto system = [&app](std::string_view text) -> ks::Result<void, std::string> {
        auto opened = app.open_url(std::string(text));
        if (!opened) return opened.error().message();
        return {};
    };
    return open_url(url, browser, spawn_detached, system);
}

} // namespace ks::desktop::browser
