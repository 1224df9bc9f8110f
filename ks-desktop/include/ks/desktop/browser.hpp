#pragma once
// Handing a URL to a program outside the application: the programs the user named in
// BROWSER, tried in order, else the system's default handler for links.
//
// Programs are started directly (posix_spawnp, one argv element per word, the URL as its own
// element), never through a shell, so nothing in the URL or in BROWSER is interpreted. Every
// started child is reaped on the application's runtime once it ends; the caller never waits
// for it.
#include <ks/base/result.hpp>
#include <ks/shell/app.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::desktop::browser {

// One BROWSER entry ready to start: argv[0] is the program word, the rest its arguments with
// the URL substituted for "%s" (or appended as the last argument).
using Command = std::vector<std::string>;

// The commands of a BROWSER value for one URL, in order; entries without a word are skipped.
// An empty list when the value is not UTF-8 text or is blank.
std::vector<Command> browser_commands(std::string_view value, std::string_view url);

// Starts argv without waiting for it: the pid, or the start error's text.
using Spawner = std::function<ks::Result<pid_t, std::string>(const Command& argv)>;
// Hands a URL to the system's default handler: success or its error's text.
using SystemOpener = std::function<ks::Result<void, std::string>(std::string_view url)>;

// The real spawner: posix_spawnp with standard input from /dev/null, standard output and error
// inherited, no other descriptor, default signal dispositions; reaped on `ex` when it ends.
ks::Result<pid_t, std::string> spawn_detached(boost::asio::any_io_executor ex, const Command& argv);

// The steps of open_in_browser with their inputs given: browser is the BROWSER value (none
// when unset). Each start failure is logged as WARN "a browser in BROWSER did not start".
ks::Result<void, std::string> open_url(std::string_view url, const std::optional<std::string>& browser,
                                       const Spawner& spawn, const SystemOpener& system);

// Opens the URL outside the application: BROWSER (read at each call) and then the system's
// default handler, which the shell offers. The error is that of the system handler; BROWSER
// failures are only logged. Runs on the caller's thread and returns once a program started or
// the system answered.
ks::Result<void, std::string> open_in_browser(ks::shell::App& app, std::string_view url);

} // namespace ks::desktop::browser

namespace ks::desktop {
using browser::open_in_browser;
} // namespace ks::desktop
