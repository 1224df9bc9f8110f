/*
 * Opens a URL in a browser. Commands taken from the BROWSER variable are tried in order, and the
 * system opener is used when none of them starts. browser_commands turns the colon-separated value
 * into argument lists, and spawn_detached starts one with the current environment. open_url takes
 * the spawner and opener as parameters, and open_in_browser passes ones built on the app.
 */
#include "ks/desktop/browser.hpp"

#include <ks/base/log.hpp>
#include <ks/base/process.hpp>
#include <ks/base/utf8.hpp>

#include <cstdlib>
#include <cstring>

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

// Replaces left to right without overlap: "%s" in "a%s%sb" with "X" gives "aXXb". What must not be
// empty, or find returns from again and the loop never advances.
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

// Returns no commands for ill-formed UTF-8 or a value of only white space. Each colon-separated
// entry is split into words, and empty entries are skipped. If any argument after the program
// holds %s, each %s becomes the URL; otherwise the URL is appended. With URL U, "x:y -n %s" gives
// [x, U] and [y, -n, U].
std::vector<Command> browser_commands(std::string_view value, std::string_view url) {
    std::vector<Command> commands;
    if (!ks::utf8::valid(value) || words(value).empty()) return commands;
    std::size_t from = 0;
    while (true) {
        std::size_t colon = value.find(':', from);
        // For the last entry, npos as the length takes the rest of the value.
        std::string_view entry = value.substr(from, colon == std::string_view::npos ? colon : colon - from);
        Command argv = words(entry);
        if (!argv.empty()) {
            bool substitute = false;
            // Only arguments from index 1 are searched, so a %s in the program name is never
            // replaced.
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

ks::Result<pid_t, std::string> spawn_detached(boost::asio::any_io_executor ex, const Command& argv) {
    if (argv.empty()) return std::string("no program");
    ks::process::Options options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.environment = ks::process::current_environment();
    auto started = ks::process::start_detached(std::move(ex), options);
    if (!started) {
        const int code = started.error().value();
        // The OS error code is turned into text with strerror, and the number is kept alongside
        // it.
        return fmt::format("{} (os error {})", std::strerror(code), code);
    }
    return *started;
}

ks::Result<void, std::string> open_url(std::string_view url, const std::optional<std::string>& browser,
                                       const Spawner& spawn, const SystemOpener& system) {
    if (browser) {
        for (const Command& argv : browser_commands(*browser, url)) {
            auto started = spawn(argv);
            // A command that starts counts as success; the later ones are not tried.
            if (started) return {};
            KS_WARN(log_target, "a browser in BROWSER did not start", {"err", started.error()}, {"program", argv[0]});
        }
    }
    // Reached when BROWSER is unset, yields no commands, or none of its commands starts.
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
    auto spawn = [&app](const Command& argv) { return spawn_detached(app.executor(), argv); };
    return open_url(url, browser, spawn, system);
}

} // namespace ks::desktop::browser
