#pragma once
// The asynchronous runtime and the small coroutine primitives the tasks share: the runtime
// (an io_context on a few worker threads), a spawn helper that logs failures, the one bridge
// from a callback to an awaitable, the blocking pool, a first-come first-served async mutex,
// a notifier, a watched value and a one-shot channel. The GTK thread is reached through the
// shell (ks/shell/async.hpp), over the same bridge.
//
// GCC 12 (this platform's compiler) destroys twice a temporary lambda closure or a temporary
// brace-initialised aggregate made in a full-expression that contains a co_await (as an
// argument of the awaited call or beside the co_await in the same statement), e.g.
//   co_await run_blocking(pool, [p = shared] { ... });      // destroyed twice
//   co_await client->send({"GET", url, {}, std::nullopt});   // destroyed twice
// Name such an object in a statement of its own first (auto job = [p = shared] { ... };
// co_await run_blocking(pool, std::move(job));). Named objects, their copies and moves, and
// temporaries made by a constructor (std::string(...)) are not affected; a closure that
// captures nothing, like any trivially destructible object, has nothing to destroy twice.
//
// Every wait here supports Asio's per-operation cancellation (terminal, partial and total), so
// the primitives work inside `asio::experimental::awaitable_operators` (`a || b`). A cancelled
// wait throws boost::system::system_error(asio::error::operation_aborted), as Asio's own
// operations do with asio::use_awaitable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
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

// Starts `task` on `ex` without waiting for it. An exception that escapes the task is logged at
// ERROR (target "ks_base::async", message "a task failed", fields `task` = `name` and `err`)
// instead of ending the process.
void spawn(Executor ex, asio::awaitable<void> task, std::string name);

namespace detail {
void report_failure(const std::string& name, std::exception_ptr error);
}

// A callable that makes a task, such as a lambda coroutine.
template <class F>
concept MakesTask = std::is_invocable_r_v<asio::awaitable<void>, F&>;

// The same for a callable that makes the task; the callable is kept alive until the task ends,
// so its captures may be used across waits.
template <MakesTask F>
void spawn(Executor ex, F make_task, std::string name) {
    asio::co_spawn(std::move(ex), std::move(make_task), [name = std::move(name)](std::exception_ptr e) {
        if (e) detail::report_failure(name, e);
    });
}

// ---------------------------------------------------------------------------------------------
// From a callback to an awaitable: the one bridge between code that answers through a callback
// (the HTTP client's thread, the GTK thread, the waits below) and the tasks.

namespace detail {
template <class Start, class Done>
inline constexpr bool start_returns_cancel = !std::is_void_v<std::invoke_result_t<Start&, Done>>;
}

// Turns `start(done)`, an operation that calls `done(value)` once from any thread, into an
// Asio asynchronous operation with signature void(Value). The waiter resumes on its own
// executor, never inside `done`; calls of `done` after the first do nothing.
//
// `start` may return a callable that cancels the operation; it is then called when the wait is
// cancelled (Asio's per-operation cancellation: `a || b`), on the waiter's thread, and must see
// to it that `done` is called soon (with whatever the operation answers when cancelled).
template <class Value, class Start, class Token>
auto async_callback(Start start, Token&& token) {
    auto init = [](auto handler, Start start_op) {
        using Handler = decltype(handler);
        struct Box {
            explicit Box(Handler h) : handler(std::move(h)) {}
            std::atomic<bool> called{false};
            Handler handler;
        };
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto box = std::make_shared<Box>(std::move(handler));
        auto done = [box, work](Value value) {
            if (box->called.exchange(true)) return;
            asio::post(work, [box, value = std::move(value)]() mutable {
                asio::get_associated_cancellation_slot(box->handler).clear();
                std::move(box->handler)(std::move(value));
            });
        };
        if constexpr (detail::start_returns_cancel<Start, decltype(done)>) {
            auto cancel = std::move(start_op)(std::move(done));
            if (slot.is_connected())
                slot.assign([cancel = std::move(cancel)](asio::cancellation_type) mutable { cancel(); });
        } else {
            std::move(start_op)(std::move(done));
        }
    };
    return asio::async_initiate<Token, void(Value)>(std::move(init), token, std::move(start));
}

// ---------------------------------------------------------------------------------------------
// Waking coroutines from any thread

// Wakes every coroutine waiting for news (a changed value, a closed channel, a queued message).
// A waiter takes a ticket before it looks at what it waits for, then waits with that ticket:
// news announced after the ticket was taken always ends the wait, so nothing announced between
// the look and the wait is missed.
class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    std::uint64_t ticket();
    // Returns at once when news came after `ticket`, else waits for it. A cancelled wait throws
    // operation_aborted.
    asio::awaitable<void> wait(std::uint64_t ticket);
    void notify_all();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Blocking pool and work on other executors

// The pool for blocking calls (file system, key store, anything that may sleep).
class BlockingPool {
public:
    explicit BlockingPool(unsigned threads = 4) : pool_(threads) {}
    ~BlockingPool() {
        stop();
        join();
    }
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
    class Place;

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

    private:
        friend class Mutex;
        friend class Place;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    // A place in the queue, taken when it is made and waited for later: the lock comes to the
    // places in the order they were taken, whenever each starts to wait. A place dropped before
    // its turn gives the lock on when the turn comes.
    class Place {
    public:
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();
        // Waits for this place's turn; call it once.
        asio::awaitable<Guard> turn();

    private:
        friend class Mutex;
        struct Slot;
        explicit Place(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    Mutex();
    // Takes a place in the queue at once, without waiting.
    Place enter();
    // Waits for the lock (first come, first served): enter() and turn().
    asio::awaitable<Guard> lock();

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Watched value (one sender, many receivers)

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    Notifier news;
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
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->news.notify_all();
    }
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // Closes the value now (as dropping the sender does).
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->news.notify_all();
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
        const auto seen = seen_;
        for (;;) {
            const auto ticket = state->news.ticket();
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen) co_return true;
                if (state->closed) co_return false;
            }
            co_await state->news.wait(ticket);
        }
    }
    // Waits until `pred(value)` holds (true, value marked seen) or the sender is gone without it
    // holding (false). Looks at the current value first.
    template <class Pred>
    asio::awaitable<bool> wait_for(Pred pred) {
        auto self = this;
        for (;;) {
            if (pred(self->get())) co_return true;
            bool more = co_await self->changed();
            if (!more) co_return pred(self->get());
        }
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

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
    Notifier news;
};
} // namespace detail

// The sending side: sends at most one value. Dropping it unsent lets the receiver see that.
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Sends the value; false when it was sent before or the receiver is gone.
    [[nodiscard]] bool send(T value) {
        if (!state_) return false;
        bool ok;
        {
            std::lock_guard lock(state_->mutex);
            ok = !state_->receiver_gone;
            if (ok) state_->value.emplace(std::move(value));
        }
        release();
        return ok;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    // Marks the sender done (sent or dropped) and wakes the receiver.
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->news.notify_all();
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
        for (;;) {
            const auto ticket = state->news.ticket();
            {
                std::lock_guard lock(state->mutex);
                if (state->sender_gone) {
                    std::optional<T> out;
                    out.swap(state->value);
                    co_return out;
                }
            }
            co_await state->news.wait(ticket);
        }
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
