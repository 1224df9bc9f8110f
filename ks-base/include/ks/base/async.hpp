#pragma once
// The asynchronous runtime and the small coroutine primitives the tasks share: the runtime
// (an io_context on a few worker threads), the blocking pool, a first-come first-served async
// mutex, a watched value, a one-shot channel, a spawn helper that logs failures, and awaiting
// blocking work on the pool. The GTK thread is reached through the shell (ks/shell/async.hpp).
//
// GCC 12 (this platform's compiler) destroys twice a lambda closure or a brace-initialised
// aggregate that is created as a temporary inside a co_await expression, e.g.
//   co_await run_blocking(pool, [p = shared] { ... });      // double destruction
//   co_await client->send({"GET", url, {}, std::nullopt});   // double destruction
// Name such objects first (auto job = [p = shared] {...}; co_await run_blocking(pool, job);),
// or build the awaitable in its own statement (auto op = f([..]{..}); co_await std::move(op);).
// Temporaries made by a constructor call (std::string(...)) are not affected.
//
// Every wait here supports Asio's per-operation cancellation (terminal, partial and total), so
// the primitives work inside `asio::experimental::awaitable_operators` (`a || b`). A cancelled
// wait throws boost::system::system_error(asio::error::operation_aborted), as Asio's own
// operations do with asio::use_awaitable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ks::async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// ---------------------------------------------------------------------------------------------
// Runtime

// The asynchronous runtime: one io_context run by a fixed number of worker threads. It keeps
// itself alive while idle; stop() ends the workers' loops, join() waits for them.
class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime(); // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads; a second call does nothing.
    void start();
    // Makes every worker return from the loop soon; pending handlers are not run.
    void stop();
    // Waits for the workers; never call it from a worker.
    void join();

    asio::io_context& context() noexcept { return context_; }
    Executor executor() noexcept { return context_.get_executor(); }
    // True on one of this runtime's worker threads.
    bool on_worker() const noexcept;

private:
    mutable asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    unsigned count_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
};

// Runs `task` on `ex` and blocks the calling thread until it has finished; returns its value or
// rethrows its exception. For synchronous callers (the main thread during set-up, tests); never
// call it on a thread that runs `ex`, which would deadlock.
template <class T>
T block_on(Executor ex, asio::awaitable<T> task) {
    return asio::co_spawn(std::move(ex), std::move(task), asio::use_future).get();
}

// Starts `task` on `ex` without waiting for it. An exception that escapes the task is logged at
// ERROR (target "ks_base::async", message "a task failed", fields `task` = `name` and `err`)
// instead of ending the process.
void spawn(Executor ex, asio::awaitable<void> task, std::string name);

namespace detail {
void report_failure(const std::string& name, std::exception_ptr error);
}

// The same for a callable that makes the task (a lambda coroutine); the callable is kept alive
// until the task ends, so its captures may be used across waits.
template <class F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F&>
void spawn(Executor ex, F make_task, std::string name) {
    asio::co_spawn(std::move(ex), std::move(make_task), [name = std::move(name)](std::exception_ptr e) {
        if (e)
            detail::report_failure(name, e);
    });
}

// ---------------------------------------------------------------------------------------------
// Suspending a coroutine until something else resumes it (the building block of the primitives
// below; usable by other modules for their own waits).

namespace detail {

// Called once with success or operation_aborted; posts the awaiting coroutine's continuation to
// its own executor. Calls after the first do nothing. Safe to call from any thread.
using Resume = std::function<void(boost::system::error_code)>;

// Suspends the calling coroutine. `park(resume)` runs right away on the calling thread and must
// either call `resume` itself or keep it and return an id that `unpark(id)` understands;
// `unpark(id)` must remove the kept resume function and return it (nullopt when it was already
// taken). When the wait is cancelled, `unpark` is called and, if it still had the function, the
// wait ends with operation_aborted. Returns the error code the resume function was called with.
template <class Park, class Unpark>
asio::awaitable<boost::system::error_code> suspend(Park park, Unpark unpark) {
    auto init = [park = std::move(park), unpark = std::move(unpark)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        struct Box {
            std::mutex mutex;
            std::optional<Handler> handler;
        };
        auto box = std::make_shared<Box>();
        box->handler.emplace(std::move(handler));
        Resume resume = [box, ex, work](boost::system::error_code ec) {
            std::optional<Handler> taken;
            {
                std::lock_guard lock(box->mutex);
                if (box->handler) {
                    taken.emplace(std::move(*box->handler));
                    box->handler.reset();
                }
            }
            if (!taken)
                return;
            auto h = std::make_shared<Handler>(std::move(*taken));
            asio::post(ex, [h, ec]() mutable { std::move(*h)(ec); });
            (void)work;
        };
        auto id = park(resume);
        if (slot.is_connected()) {
            slot.assign([unpark, id](asio::cancellation_type) mutable {
                if (std::optional<Resume> r = unpark(id))
                    (*r)(asio::error::operation_aborted);
            });
        }
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(init), token);
    co_return ec;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Blocking pool and work on other executors

// The pool for blocking calls (file system, key store, anything that may sleep).
class BlockingPool {
public:
    explicit BlockingPool(unsigned threads = 4) : pool_(threads) {}
    ~BlockingPool() { stop(); join(); }
    asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }
    void stop() { pool_.stop(); }
    void join() { pool_.join(); }

private:
    asio::thread_pool pool_;
};

// Runs the blocking callable `fn` on the pool and resumes the caller on its own executor.
// Asio's co_spawn carries the value or the exception back to the caller's executor.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
    return asio::co_spawn(pool.executor(), std::move(job), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Async mutex

// A mutex for coroutines whose waiters get the lock strictly in the order they asked for it:
// an unlock hands the lock straight to the oldest waiter, so no later lock() can overtake.
// Copies share one mutex.
class Mutex {
    struct State;

public:
    // Holds the lock; releases it when destroyed or by unlock().
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock() noexcept;
        bool owns_lock() const noexcept { return static_cast<bool>(state_); }

    private:
        friend class Mutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    Mutex();
    // Waits for the lock (first come, first served).
    asio::awaitable<Guard> lock();
    // Takes the lock only when it is free and nobody waits.
    [[nodiscard]] std::optional<Guard> try_lock();
    // True while somebody holds the lock.
    bool locked() const;

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Watched value (one sender, many receivers)

namespace detail {

// The wait list shared by the watched value and the one-shot channel.
class WaitList {
public:
    std::uint64_t add(Resume r);
    std::optional<Resume> take(std::uint64_t id);
    std::optional<Resume> take_front();
    std::vector<Resume> take_all();

private:
    std::uint64_t next_ = 1;
    std::deque<std::pair<std::uint64_t, Resume>> entries_;
};

// Suspends in `state->waiters` when `must_wait()`, called with `state->mutex` held, says so;
// otherwise resumes at once. A cancelled wait leaves the list. `State` has `mutex` and
// `waiters`. Not a coroutine itself: callers keep the result in a variable before co_await.
template <class State, class MustWait>
asio::awaitable<boost::system::error_code> wait_in_list(std::shared_ptr<State> state, MustWait must_wait) {
    return suspend(
        [state, must_wait = std::move(must_wait)](Resume r) mutable -> std::uint64_t {
            {
                std::lock_guard lock(state->mutex);
                if (must_wait())
                    return state->waiters.add(std::move(r));
            }
            r({});
            return 0;
        },
        [state](std::uint64_t id) -> std::optional<Resume> {
            std::lock_guard lock(state->mutex);
            return state->waiters.take(id);
        });
}

template <class T>
struct WatchState {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaitList waiters;

    explicit WatchState(T v) : value(std::move(v)) {}
    void wake_all() {
        std::vector<Resume> all;
        {
            std::lock_guard lock(mutex);
            all = waiters.take_all();
        }
        for (auto& r : all)
            r({});
    }
};

} // namespace detail

template <class T>
class WatchReceiver;

// The sending side of a watched value. Dropping it closes the value: receivers then see the
// last value and every wait for a change returns false.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Stores a new value and wakes every waiting receiver.
    void send(T value) {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->wake_all();
    }
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // Another receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;
    // Closes the value now (as dropping the sender does).
    void close() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->wake_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving side of a watched value; copies are independent receivers (each remembers which
// version it has seen).
template <class T>
class WatchReceiver {
public:
    // The current value; marks it seen.
    T get() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // True when the sender was dropped.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // Waits until a value newer than the last one seen was sent (true) or the sender is gone
    // (false). Does not mark the new value seen: call get().
    asio::awaitable<bool> changed() {
        auto state = state_;
        auto seen = seen_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen)
                    co_return true;
                if (state->closed)
                    co_return false;
            }
            auto wait =
                detail::wait_in_list(state, [&s = *state, seen] { return s.version == seen && !s.closed; });
            auto ec = co_await std::move(wait);
            if (ec)
                throw boost::system::system_error(ec);
        }
    }
    // Waits until `pred(value)` holds (true, value marked seen) or the sender is gone without it
    // holding (false). Looks at the current value first.
    template <class Pred>
    asio::awaitable<bool> wait_for(Pred pred) {
        auto self = this;
        for (;;) {
            if (pred(self->get()))
                co_return true;
            bool more = co_await self->changed();
            if (!more)
                co_return pred(self->get());
        }
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
}

// Makes a watched value holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;
};
} // namespace detail

// The sending side: sends at most one value. Dropping it unsent lets the receiver see that.
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Sends the value; false when it was sent before or the receiver is gone.
    [[nodiscard]] bool send(T value) {
        if (!state_)
            return false;
        bool ok;
        {
            std::lock_guard lock(state_->mutex);
            ok = !state_->receiver_gone;
            if (ok)
                state_->value.emplace(std::move(value));
        }
        wake_and_release();
        return ok;
    }
    // True when the receiver was dropped.
    bool receiver_gone() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        if (state_)
            wake_and_release();
    }
    void wake_and_release() {
        std::vector<detail::Resume> all;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            all = state_->waiters.take_all();
        }
        for (auto& r : all)
            r({});
        state_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving side.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
        }
    }

    // Waits for the value (returned) or for the sender to be dropped unsent (nullopt). The
    // value is taken: a second receive() yields nullopt.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto wait = detail::wait_in_list(state, [&s = *state] { return !s.sender_gone; });
        auto ec = co_await std::move(wait);
        if (ec)
            throw boost::system::system_error(ec);
        std::lock_guard lock(state->mutex);
        std::optional<T> out;
        out.swap(state->value);
        co_return out;
    }
    // The value if it was sent already (taken), or nullopt without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> out;
        out.swap(state_->value);
        return out;
    }
    // True once the sender sent or was dropped (receive() would not wait).
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Makes a one-shot channel. A stop request is `oneshot<std::monostate>()`: the receiver's
// receive() completes both when the sender sends and when it is dropped.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

} // namespace ks::async
