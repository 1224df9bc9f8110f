#pragma once
// Child processes with piped standard input and output on the asynchronous runtime, and
// programs started to run on their own.
//
// A child of spawn() gets: standard input and output as pipes to us, our standard error, the
// working folder and the whole environment given by the caller, and no other descriptor of ours.
// Its signal dispositions and mask are reset to the defaults. SIGPIPE is ignored in this process
// (a write to a closed pipe is an error, not death). The child is reaped by its own pid, never
// by waiting for any child; a `Child` dropped while the process may still run kills it (SIGKILL)
// and reaps it.
//
// The three ends are separate objects so that different tasks can own them: the process
// handle (`Child`), the writer of its input (`Stdin`) and the line reader of its output
// (`LineReader`).
#include "ks/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::process {

using boost::system::error_code;

// Ignores SIGPIPE for the whole process; spawn() calls it too. Idempotent.
void ignore_sigpipe();

// This process's environment as "NAME=value" entries, in the order the system lists them.
std::vector<std::string> current_environment();
// Sets NAME in an environment list: replaces the first entry of that name in place and drops
// later ones, or appends.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value);

struct Options {
    // A path, or a bare name looked up in this process's PATH.
    std::filesystem::path program;
    // argv[1..]; argv[0] is `program` as given.
    std::vector<std::string> args;
    // The child's working folder; empty keeps ours.
    std::filesystem::path working_dir;
    // The child's whole environment ("NAME=value" entries), nothing inherited.
    std::vector<std::string> environment;
};

// How a process ended.
struct ExitStatus {
    bool exited = false; // ended by exit(); `code` holds the code
    int code = 0;
    int signal = 0; // ended by this signal when !exited
};

struct Spawned;

// Starts the child with its pipes registered on `ex`. Fails with the system error when the
// program cannot be started (not found, not executable, bad working folder, ...).
Result<Spawned, error_code> spawn(boost::asio::any_io_executor ex, const Options& options);

// Starts a program that runs on its own: like spawn(), but with standard input from /dev/null
// and our own standard output. Nobody waits for it: it is reaped on `ex` once it ends (woken by
// its pidfd, no thread per child), and never killed. Should the runtime stop first, it runs on
// unreaped. The pid, or the system error when the program cannot be started.
Result<pid_t, error_code> start_detached(boost::asio::any_io_executor ex, const Options& options);

// The process handle.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills (SIGKILL) and reaps the process unless it was already reaped.
    ~Child();

    pid_t pid() const noexcept { return pid_; }

    // Waits for the process to end and reaps it; returns at once when it was reaped before.
    // Cancellable.
    boost::asio::awaitable<Result<ExitStatus, error_code>> wait();
    // Reaps the process if it has ended, without waiting.
    Result<std::optional<ExitStatus>, error_code> try_wait();
    // Sends SIGKILL (nothing when it was reaped already).
    [[nodiscard]] error_code kill();

private:
    friend Result<Spawned, error_code> spawn(boost::asio::any_io_executor, const Options&);
    Child(boost::asio::any_io_executor ex, pid_t pid, int pidfd);
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    std::optional<boost::asio::posix::stream_descriptor> pidfd_; // readable once it has ended
    std::optional<ExitStatus> status_;
};

// The writing end of the child's standard input.
class Stdin {
public:
    Stdin(Stdin&&) noexcept = default;
    Stdin& operator=(Stdin&&) noexcept = default;

    // Writes all of `data`. A child that closed its input (or ended) gives broken_pipe.
    [[nodiscard]] boost::asio::awaitable<error_code> write_all(std::string data);
    // Closes our end: the child reads end of input.
    void close();
    bool is_open() const noexcept { return pipe_.is_open(); }

private:
    friend Result<Spawned, error_code> spawn(boost::asio::any_io_executor, const Options&);
    explicit Stdin(boost::asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}
    boost::asio::posix::stream_descriptor pipe_;
};

// The read error of a line longer than LineReader::max_line; its message says so.
error_code line_too_long();

// A buffered line reader over the child's standard output. Text read ahead stays in the
// reader, so handing the reader to another task loses no line. Each byte is looked at once,
// however long the line grows.
class LineReader {
public:
    // Longest line accepted (without its line feed); a longer one is the error line_too_long().
    static constexpr std::size_t max_line = 16 * 1024 * 1024;

    LineReader(LineReader&&) noexcept = default;
    LineReader& operator=(LineReader&&) noexcept = default;

    // The next line without its line feed (and without a carriage return right before it);
    // at the end of output the unterminated rest, if any, and then nullopt. Bytes are returned
    // as read: checking them as UTF-8 is the caller's business. Cancellable.
    boost::asio::awaitable<Result<std::optional<std::string>, error_code>> read_line();
    void close();

private:
    friend Result<Spawned, error_code> spawn(boost::asio::any_io_executor, const Options&);
    explicit LineReader(boost::asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}
    boost::asio::posix::stream_descriptor pipe_;
    std::string buffer_;
    std::size_t begin_ = 0;   // the start of the unread text in buffer_
    std::size_t scanned_ = 0; // buffer_[begin_, scanned_) holds no line feed
    bool eof_ = false;
};

struct Spawned {
    Child child;
    Stdin in;
    LineReader out;
};

} // namespace ks::process
