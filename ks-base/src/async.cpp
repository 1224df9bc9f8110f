#include "ks/base/async.hpp"

#include "ks/base/log.hpp"

#include <algorithm>
#include <deque>

namespace ks::async {

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(std::max(1u, threads))), guard_(asio::make_work_guard(context_)),
      count_(std::max(1u, threads)) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(mutex_);
    if (!workers_.empty()) return;
    for (unsigned i = 0; i < count_; ++i) workers_.emplace_back([this] { context_.run(); });
}

void Runtime::stop() {
    guard_.reset();
    context_.stop();
}

void Runtime::join() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        if (t.joinable()) t.join();
}

bool Runtime::on_worker() const noexcept {
    return context_.get_executor().running_in_this_thread();
}

void detail::report_failure(const std::string& name, std::exception_ptr error) {
    ks::log::write_dropped(ks::log::Level::Error, "ks_base::async", "a task failed", std::move(error), {{"task", name}},
                           "unknown exception");
}

void spawn(Executor ex, asio::awaitable<void> task, std::string name) {
    asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) detail::report_failure(name, e);
    });
}

// ---------------------------------------------------------------------------------------------
// Waiters: the coroutines parked by the notifier and the mutex, each as the `done` of its
// async_callback. Whoever takes a waiter out of the list completes it, exactly once.

namespace {

using Wake = std::function<void(boost::system::error_code)>;

class Waiters {
public:
    std::uint64_t add(Wake wake) {
        auto id = next_++;
        entries_.emplace_back(id, std::move(wake));
        return id;
    }
    Wake take(std::uint64_t id) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [id](auto& e) { return e.first == id; });
        if (it == entries_.end()) return nullptr;
        Wake wake = std::move(it->second);
        entries_.erase(it);
        return wake;
    }
    Wake take_front() {
        if (entries_.empty()) return nullptr;
        Wake wake = std::move(entries_.front().second);
        entries_.pop_front();
        return wake;
    }
    std::vector<Wake> take_all() {
        std::vector<Wake> all;
        all.reserve(entries_.size());
        for (auto& e : entries_) all.push_back(std::move(e.second));
        entries_.clear();
        return all;
    }

private:
    std::uint64_t next_ = 1;
    std::deque<std::pair<std::uint64_t, Wake>> entries_; // in arrival order
};

// Waits as `park(wake)` decides: it either calls `wake` at once or keeps it in
// `state->waiters` (under `state->mutex`) and returns its id. A cancelled wait leaves the list,
// if it is still there, and throws operation_aborted.
template <class State, class Park>
asio::awaitable<void> wait_in(std::shared_ptr<State> state, Park park) {
    auto start = [state, park = std::move(park)](Wake wake) mutable {
        const std::uint64_t id = park(std::move(wake));
        return [state, id] {
            Wake taken;
            {
                std::lock_guard lock(state->mutex);
                taken = state->waiters.take(id);
            }
            if (taken) taken(asio::error::operation_aborted);
        };
    };
    // Asio's use_awaitable throws an error code it completes with: operation_aborted here.
    co_await async_callback<boost::system::error_code>(std::move(start), asio::use_awaitable);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Notifier

struct Notifier::State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    Waiters waiters;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

std::uint64_t Notifier::ticket() {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
}

asio::awaitable<void> Notifier::wait(std::uint64_t ticket) {
    auto state = state_;
    auto park = [state, ticket](Wake wake) -> std::uint64_t {
        {
            std::lock_guard lock(state->mutex);
            if (state->generation == ticket) return state->waiters.add(std::move(wake));
        }
        wake({});
        return 0;
    };
    co_await wait_in(state, std::move(park));
}

void Notifier::notify_all() {
    std::vector<Wake> woken;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        woken = state_->waiters.take_all();
    }
    for (auto& wake : woken) wake({});
}

// ---------------------------------------------------------------------------------------------
// Mutex

struct Mutex::State {
    mutable std::mutex mutex;
    bool locked = false;
    Waiters waiters;

    // Hands the lock to the oldest waiter, or frees it.
    void release() {
        Wake next;
        {
            std::lock_guard lock(mutex);
            next = waiters.take_front();
            if (!next) locked = false;
        }
        if (next) next({}); // the lock stays taken: it now belongs to that waiter
    }
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Mutex::Guard::unlock() noexcept {
    if (auto s = std::move(state_)) {
        state_.reset();
        s->release();
    }
}

struct Mutex::Place::Slot {
    explicit Slot(std::shared_ptr<Mutex::State> l) : lock(std::move(l)) {}

    const std::shared_ptr<Mutex::State> lock;
    std::mutex mutex;
    Waiters waiters;      // the turn() waiting for the lock, if one does
    bool granted = false; // the lock is this place's
    bool settled = false; // a guard holds it now, or the place was dropped
    bool dropped = false;

    // The lock came to this place: to its turn(), waiting or to come, or on to the next place
    // when this one was dropped.
    void grant() {
        Wake wake;
        bool pass_on;
        {
            std::lock_guard guard(mutex);
            pass_on = dropped;
            if (!pass_on) {
                granted = true;
                wake = waiters.take_front();
            }
        }
        if (pass_on)
            lock->release();
        else if (wake)
            wake({});
    }
};

Mutex::Place::~Place() {
    if (!slot_) return; // moved from
    bool release;
    {
        std::lock_guard guard(slot_->mutex);
        if (slot_->settled) return;
        slot_->settled = slot_->dropped = true;
        release = slot_->granted;
    }
    if (release) slot_->lock->release();
}

asio::awaitable<Mutex::Guard> Mutex::Place::turn() {
    auto slot = slot_;
    auto park = [slot](Wake wake) -> std::uint64_t {
        {
            std::lock_guard guard(slot->mutex);
            if (!slot->granted) return slot->waiters.add(std::move(wake));
        }
        wake({});
        return 0;
    };
    co_await wait_in(slot, std::move(park));
    {
        std::lock_guard guard(slot->mutex);
        slot->settled = true;
    }
    co_return Guard(slot->lock);
}

Mutex::Place Mutex::enter() {
    auto slot = std::make_shared<Place::Slot>(state_);
    bool free = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->locked)
            state_->waiters.add([slot](boost::system::error_code) { slot->grant(); });
        else
            free = state_->locked = true; // taken here, for this place
    }
    if (free) slot->granted = true; // nobody else sees the slot yet
    return Place(std::move(slot));
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
    auto place = enter();
    co_return co_await place.turn();
}

} // namespace ks::async
