/*
 * Starts child programs with posix_spawn and connects their standard input and output through
 * pipes that are wrapped as asio stream descriptors. spawn builds the pipes and calls start, then
 * hands back a Child, a Stdin writer and a LineReader that splits the child's output into lines.
 * Child waits for the process through a pidfd when the kernel provides one and polls every 20 ms
 * otherwise, caching the exit status once it is reaped. A Child that is destroyed or assigned over
 * while its process still runs kills and reaps that process. start_detached leaves reaping to a
 * detached coroutine on the executor.
 */
#include "ks/base/process.hpp"

#include "ks/base/unique_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ks::process {

namespace asio = boost::asio;

namespace {

// Wraps a raw errno-style number as an error_code in the system category.
error_code sys(int e) {
    return error_code(e, boost::system::system_category());
}

// Calls the syscall directly. When the headers have no SYS_pidfd_open it fails with ENOSYS, and
// callers then fall back to polling.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Only a normal exit or a termination by signal fills the result. Any other status leaves it as
// default-constructed.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

} // namespace

// The setting is process-wide and applied once. Writing to a pipe whose reader has gone then fails
// with EPIPE instead of killing this process. start restores the default disposition in each
// child.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    // environ can be null when the process has no environment, and the loop then yields an empty
    // vector.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// Replaces the first NAME= entry, erases any later duplicates, and appends the entry if none
// matched. Example: setting A to 9 in ["A=1","B=2","A=3"] gives ["A=9","B=2"]. An entry such as
// "AB=1" is not matched for name "A", because the byte right after the name must be '='.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        std::string_view e = *it;
        // The size test keeps e[name.size()] in range, and it also rejects an entry that is
        // exactly the name with no '='.
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
            if (!placed) {
                *it = entry;
                placed = true;
                ++it;
            } else {
                it = env.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) env.push_back(std::move(entry));
}

// ---------------------------------------------------------------------------------------------
// Spawning

namespace {

// Starts the program of `options` with standard input from `in` and standard output to `out`;
// -1 gives it /dev/null as input and our own output. Standard error is always ours.
Result<pid_t, error_code> start(const Options& options, int in, int out) {
    // Cleanup destroys both spawn objects on every return path, including the early error return.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    // dup2 clears close-on-exec on the copies; everything from 3 up is closed in the child,
    // whatever other threads or libraries opened without close-on-exec.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With out < 0 no action is added, so the child writes to the same standard output as this
    // process.
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string dir = options.working_dir.string();
    // An empty working_dir leaves the child in this process's current directory.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    // The child starts with default dispositions (SIGPIPE is ignored here) and nothing blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = options.program.string();
    std::vector<std::string> args;
    // argv[0] is the program text exactly as given, followed by options.args.
    args.push_back(program);
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The strings are copied because posix_spawn takes non-const char*. An empty
    // options.environment gives the child an empty environment, not this process's one.
    std::vector<std::string> envs = options.environment;
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A program name with no slash is searched along PATH by posix_spawnp. A name containing a
    // slash is used as a path.
    const bool search = program.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                    : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    // posix_spawn reports failure through its return value, not through errno.
    if (rc != 0) return sys(rc);
    return pid;
}

// Reaps the child once it has ended: woken by its pidfd, or polled without one. Destroyed
// before that (the runtime stopped), it leaves the child running.
asio::awaitable<void> reap_when_ended(pid_t pid, std::optional<asio::posix::stream_descriptor> pidfd) {
    // waitpid is checked before every wait, so a child that ended before the pidfd was watched is
    // still reaped. waitpid returning less than zero for any reason other than EINTR ends the
    // coroutine.
    for (;;) {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != 0) co_return; // reaped now, or not ours to reap
        if (pidfd) {
            auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
            // Cancellation ends the coroutine. Any other error drops the pidfd, and the next pass
            // polls on the timer instead.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) pidfd.reset();
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // A cancelled timer ends the coroutine without reaping the child.
            if (ec) co_return;
        }
    }
}

} // namespace

// The order matters: pipes first, then the spawn, then the parent closes the child's ends, then
// Child takes the pid. That way every later failure kills and reaps the process.
Result<Spawned, error_code> spawn(asio::any_io_executor ex, const Options& options) {
    ignore_sigpipe();

    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps these ends out of programs spawned concurrently elsewhere. The child still
    // receives its own ends, because dup2 onto 0 and 1 clears the flag. unique_fd closes the ends
    // on any early return.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return sys(errno);
    unique_fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sys(errno);
    unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    // With our own standard input or output closed, a pipe end could land on 0 or 1 and be
    // overwritten by the other dup2 in the child: keep every end at 3 or above.
    for (unique_fd* f : {&in_read, &in_write, &out_read, &out_write}) {
        if (f->get() < 3) {
            const int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return sys(errno);
            f->reset(moved);
        }
    }

    // The child reads from in_read as its fd 0 and writes to out_write as its fd 1.
    auto started = start(options, in_read.get(), out_write.get());
    if (!started) return started.error();
    const pid_t pid = *started;

    // Our copies of the child's ends go now, so end of output is seen when the child ends.
    in_read.reset();
    out_write.reset();

    // From here Child owns the pidfd.
    int pidfd = pidfd_open(pid); // -1 (ENOSYS) is handled by polling in wait()
    // Child exists before the streams are assigned, so the early returns below kill and reap the
    // process through its destructor.
    Child child(ex, pid, pidfd);

    error_code ec;
    asio::posix::stream_descriptor in_stream(ex);
    // release hands the descriptor to the stream, which closes it from then on.
    in_stream.assign(in_write.release(), ec);
    if (ec) return ec; // the child is killed and reaped by ~Child
    asio::posix::stream_descriptor out_stream(ex);
    out_stream.assign(out_read.release(), ec);
    if (ec) return ec;
    return Spawned{std::move(child), Stdin(std::move(in_stream)), LineReader(std::move(out_stream))};
}

Result<pid_t, error_code> start_detached(asio::any_io_executor ex, const Options& options) {
    // With -1 for both, the child reads /dev/null and shares this process's standard output.
    auto started = start(options, -1, -1);
    if (!started) return started.error();
    const pid_t pid = *started;

    std::optional<asio::posix::stream_descriptor> watch;
    // If pidfd_open fails, watch stays empty and the reaping coroutine polls every 20 ms.
    if (unique_fd pidfd(pidfd_open(pid)); pidfd) {
        error_code ec;
        watch.emplace(ex);
        watch->assign(pidfd.get(), ec);
        if (ec)
            watch.reset(); // polled instead; the pidfd closes here
        else
            (void)pidfd.release();
    }
    // The pid is returned at once. The coroutine only reaps the child, and its exit status is
    // never reported.
    asio::co_spawn(ex, reap_when_ended(pid, std::move(watch)), asio::detached);
    return pid;
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(asio::any_io_executor ex, pid_t pid, int pidfd) : pid_(pid) {
    // If assign fails, the descriptor is closed here and wait() polls instead.
    if (pidfd >= 0) {
        pidfd_.emplace(ex);
        error_code ec;
        pidfd_->assign(pidfd, ec);
        if (ec) {
            ::close(pidfd);
            pidfd_.reset();
        }
    }
}

// The moved-from object gets pid -1, so its destructor neither signals nor waits on the process.
Child::Child(Child&& other) noexcept : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), status_(other.status_) {
    other.pid_ = -1;
    other.pidfd_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process this object already held is killed and reaped before the other one is taken
        // over.
        kill_and_reap();
        pid_ = other.pid_;
        pidfd_ = std::move(other.pidfd_);
        status_ = other.status_;
        other.pid_ = -1;
        other.pidfd_.reset();
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
}

// Blocks the calling thread in waitpid until the killed process is collected. The status is
// recorded, and pid_ is set to -1 so that a second call does nothing to any process.
void Child::kill_and_reap() noexcept {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode(status);
    }
    if (pidfd_) {
        error_code ignored;
        pidfd_->close(ignored);
        pidfd_.reset();
    }
    pid_ = -1;
}

// Returns the cached status if there is one. A pid of -1 (moved from or already reaped) gives
// ECHILD. An empty optional means the child is still running.
Result<std::optional<ExitStatus>, error_code> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return sys(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return sys(errno);
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode(status);
    return status_;
}

// Loops on try_wait, sleeping on the pidfd or on a 20 ms timer between checks. Cancellation is
// thrown so it propagates out of the coroutine, while other pidfd errors are returned.
asio::awaitable<Result<ExitStatus, error_code>> Child::wait() {
    for (;;) {
        auto now = try_wait();
        if (!now) co_return now.error();
        if (*now) co_return **now;
        if (pidfd_) {
            // The pidfd turns readable when the process ends.
            auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) co_return ec;
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

// Only sends SIGKILL and does not reap. The status still comes from wait or try_wait. With no live
// pid or a status already recorded, it returns success without signalling.
error_code Child::kill() {
    if (pid_ <= 0 || status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return sys(errno);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Pipes

asio::awaitable<error_code> Stdin::write_all(std::string data) {
    // A closed pipe gives broken_pipe without writing anything. Otherwise async_write sends every
    // byte or stops at the first error. data is taken by value, so the coroutine frame keeps it
    // alive during the write.
    if (!pipe_.is_open()) co_return asio::error::broken_pipe;
    auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

// Closing the write end is what lets the child see end of input.
void Stdin::close() {
    error_code ignored;
    pipe_.close(ignored);
}

namespace {

class LineCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "ks::process::line"; }
    // The MiB figure is computed from max_line, so the message follows that limit.
    std::string message(int) const override {
        return "a line of its output is longer than " + std::to_string(LineReader::max_line / (1024 * 1024)) + " MiB";
    }
};

} // namespace

error_code line_too_long() {
    static const LineCategory category;
    // Every too-long error is code 1 of this single static category, so callers can compare
    // against line_too_long().
    return error_code(1, category);
}

// buffer_ holds the bytes not yet returned, begin_ is where the next line starts, and scanned_ is
// how far a newline has already been searched for, so each byte is scanned only once. A trailing
// "\r" is dropped. After end of input, the unterminated remainder comes back as a last line, and
// every later call returns an empty optional.
asio::awaitable<Result<std::optional<std::string>, error_code>> LineReader::read_line() {
    // Bytes read per system call.
    constexpr std::size_t chunk = 64 * 1024;
    for (;;) {
        const auto nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) {
            // The limit counts the line without its newline, and it is checked before the copy is
            // made.
            if (nl - begin_ > max_line) co_return line_too_long();
            std::string line = buffer_.substr(begin_, nl - begin_);
            begin_ = scanned_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
        // Nothing in the buffer was a newline, so the next search starts at the end of the bytes
        // already held.
        scanned_ = buffer_.size();
        if (scanned_ - begin_ > max_line) co_return line_too_long();
        if (eof_) {
            // At end of input with nothing left, an empty optional marks the end of output.
            if (begin_ == buffer_.size()) co_return std::optional<std::string>{};
            std::string rest = buffer_.substr(begin_);
            buffer_.clear();
            begin_ = scanned_ = 0;
            co_return std::optional<std::string>(std::move(rest));
        }
        if (!pipe_.is_open()) co_return error_code(asio::error::bad_descriptor);
        // Lines already returned leave the buffer once per read, not once per line.
        buffer_.erase(0, begin_);
        scanned_ -= begin_;
        begin_ = 0;
        const std::size_t had = buffer_.size();
        // The buffer grows by one chunk for the read and is shrunk back to the bytes actually
        // received.
        buffer_.resize(had + chunk);
        auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + had, chunk),
                                                      asio::as_tuple(asio::use_awaitable));
        buffer_.resize(had + n);
        // At end of input the loop runs once more, so a final line without a newline is still
        // returned.
        if (ec == asio::error::eof) {
            eof_ = true;
            continue;
        }
        // Cancellation is thrown rather than returned, as in Child::wait.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return ec;
    }
}

void LineReader::close() {
    error_code ignored;
    pipe_.close(ignored);
}

} // namespace ks::process
