#pragma once
// The harness process: the agent's Node.js program beside the application.
//
// Protocol: the child gets the local API's address and the organization in its environment,
// the access token as the first line on its standard input (never in argv, the environment or
// a log), which then stays open until we ask it to end by closing it; it answers with a line
// "kestrune window: <url on 127.0.0.1>" on its standard output. Every other output line is
// logged at DEBUG (target "ks_local::sidecar"), and the output is read as it comes for as long
// as the harness writes, so a chatty harness never stalls on a full pipe; once the harness has
// ended, only for a short drain.
//
// Threads: everything runs as tasks on the caller's executor (the runtime); start_harness
// starts the output logger and the process watcher there and returns without awaiting them.
#include <ks/base/async.hpp>
#include <ks/base/clock.hpp>
#include <ks/base/process.hpp>
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks::local::sidecar {

inline constexpr std::string_view log_target = "ks_local::sidecar";

// The prefix of the ready line.
inline constexpr std::string_view ready_prefix = "kestrune window: ";

// How long the output logger goes on reading after the harness ended. A process the harness
// started may hold its output open for ever; the application's end of the pipe must not stay
// open with it.
inline constexpr std::chrono::milliseconds output_drain{1000};

// The parameters of one harness start.
struct Spec {
    std::filesystem::path node;    // the Node.js program (a bare name is found on PATH)
    std::filesystem::path harness; // the harness folder: working folder, base of the arguments
    std::filesystem::path home;    // the harness's home folder; created when missing
    ks::url::Url gateway;          // the organization address
    ks::url::Url api;              // the local API's base URL
    std::string token;             // the local API's access token; only ever written to stdin
    std::chrono::steady_clock::duration ready = std::chrono::seconds(120);
};

// A running harness: created by start_harness once the ready line came, given up by
// stop_harness.
struct Harness {
    // The stop request to the process watcher; present until stop_harness uses it.
    std::optional<ks::async::OneshotSender<std::monostate>> stop;
    // The agent's page address from the ready line.
    ks::url::Url address;
    // Our end of the harness's standard input (`stdin` is taken by the C library). Closing it
    // is the request to end.
    std::optional<ks::process::Stdin> input;
    // False while the process runs, true once it ended; only the watcher writes it.
    ks::async::WatchReceiver<bool> ended;
};

// Why a start failed.
class StartError {
public:
    enum class Kind { Io, StoppedEarly, NotReady, BadAddress };

    StartError() = default;

    static StartError io(boost::system::error_code error) { return StartError(Kind::Io, error, {}, {}); }
    static StartError stopped_early() { return StartError(Kind::StoppedEarly, {}, {}, {}); }
    static StartError not_ready(std::chrono::steady_clock::duration limit) {
        return StartError(Kind::NotReady, {}, limit, {});
    }
    static StartError bad_address(std::string text) { return StartError(Kind::BadAddress, {}, {}, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The display text, which the agent start logs as err.
    std::string message() const;

private:
    StartError(Kind kind, boost::system::error_code error, std::chrono::steady_clock::duration limit, std::string text)
        : kind_(kind), error_(error), limit_(limit), text_(std::move(text)) {}
    Kind kind_ = Kind::Io;
    boost::system::error_code error_;
    std::chrono::steady_clock::duration limit_{};
    std::string text_;
};

// The node program's arguments for a harness folder: "dist/desktop-main.js" when that file is
// there, else the source entry through tsx. Relative to the working folder.
std::vector<std::string> harness_args(const std::filesystem::path& harness);

// The harness's whole environment: ours, with the four harness variables replaced in place or
// appended (never doubled). The token is not among them.
std::vector<std::string> harness_environment(const Spec& spec, std::vector<std::string> inherited);

// Starts the harness and waits for its ready line (at most spec.ready after the token line).
// A failed start leaves no process behind. An empty harness folder is no folder a process can
// start in: the start fails (Io) rather than run in our own working folder. `clock` times the
// wait and the output logger's drain; the logger keeps it.
[[nodiscard]] boost::asio::awaitable<ks::Result<Harness, StartError>>
start_harness(Spec spec, std::shared_ptr<ks::clock::Clock> clock);

// Asks the harness to end by closing its input, waits up to `wait` for it to end, then has the
// watcher end it by force and waits for that without limit. Returns at once for a harness
// that has ended already. `clock` times the wait.
boost::asio::awaitable<void> stop_harness(Harness harness, std::chrono::steady_clock::duration wait,
                                          ks::clock::Clock& clock);

// Logs each later output line at DEBUG until the end of the output, a line that is not UTF-8,
// or output_drain after `ended` became true (or closed); reads the lines also when DEBUG is
// off. Closes our end of the pipe when it stops. `clock` times the drain.
boost::asio::awaitable<void> log_harness_output(ks::process::LineReader reader, ks::async::WatchReceiver<bool> ended,
                                                std::shared_ptr<ks::clock::Clock> clock);

// Waits for the end of the process or a stop request (sent, or the sender given up); on a stop
// request ends the process by force. Logs the end it saw, then raises `ended`.
boost::asio::awaitable<void> watch_harness(ks::process::Child child, ks::async::OneshotReceiver<std::monostate> stop,
                                           ks::async::WatchSender<bool> ended);

// Returns once `ended` reads true or is closed.
boost::asio::awaitable<void> wait_ended(ks::async::WatchReceiver<bool> ended);

// The "status" text of an ended process: "exit code: 3" (in hexadecimal, "exit code:
// 0x80000001", when the code's highest bit is set), or "signal: 9" for a process a signal ended.
std::string status_text(const ks::process::ExitStatus& status);

} // namespace ks::local::sidecar
