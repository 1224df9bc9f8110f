/*
 * A test clock whose time moves only when the test advances it. sleep() parks a coroutine as a
 * Waiter holding its deadline, completion handler, cancellation slot and executor; advance() and
 * advance_to_next() move the elapsed time and wake every waiter whose deadline has been reached.
 * All state sits under one mutex, and every completion is posted to the sleeper's own executor
 * after the lock is released, so a woken coroutine never runs inside advance() or under the
 * clock's lock.
 */
#include "manual_clock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace ks::test {

namespace asio = boost::asio;
using boost::system::error_code;
using ks::clock::Monotonic;
using ks::clock::Utc;

// A deadline is an offset from the clock's start, not a time point. The handler is emptied when it
// is taken, so whichever of waking and cancelling gets it first completes the sleep and the other
// does nothing.
struct ManualClock::Waiter {
    Monotonic::duration deadline{};
    std::optional<asio::any_completion_handler<void(error_code)>> handler;
    asio::cancellation_slot slot;
    asio::any_io_executor executor;
};

namespace {

// Completes the sleeper on its own executor.
void complete(std::shared_ptr<ManualClock::Waiter> waiter, asio::any_completion_handler<void(error_code)> handler,
              error_code ec) {
    auto executor = waiter->executor;
    // Clearing the slot before running the handler drops the cancellation handler, so a later
    // cancel cannot reach a finished sleep.
    asio::post(executor, [waiter = std::move(waiter), handler = std::move(handler), ec]() mutable {
        if (waiter->slot.is_connected()) waiter->slot.clear();
        std::move(handler)(ec);
    });
}

} // namespace

struct ManualSleep {
    static void start(ManualClock& clock, Monotonic::duration duration, asio::any_io_executor executor,
                      asio::any_completion_handler<void(error_code)> handler) {
        auto waiter = std::make_shared<ManualClock::Waiter>();
        waiter->executor = std::move(executor);
        waiter->slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(clock.mutex_);
        // A zero or negative sleep completes at once with success and never joins the waiters.
        if (duration <= Monotonic::duration::zero()) {
            lock.unlock();
            complete(std::move(waiter), std::move(handler), {});
            return;
        }
        // Example: at elapsed 5 s, a 3 s sleep gets deadline 8 s and wakes on advance(3s).
        waiter->deadline = clock.elapsed_ + duration;
        waiter->handler.emplace(std::move(handler));
        clock.waiters_.push_back(waiter);
        if (waiter->slot.is_connected()) {
            // The cancellation handler holds the waiter only weakly: the waiter owns the slot, so
            // a strong capture would keep both alive forever.
            std::weak_ptr<ManualClock::Waiter> weak = waiter;
            ManualClock* owner = &clock;
            waiter->slot.assign([owner, weak](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                std::unique_lock guard(owner->mutex_);
                auto it = std::find(owner->waiters_.begin(), owner->waiters_.end(), w);
                // A waiter already woken or no longer listed makes cancellation a no-op.
                if (it == owner->waiters_.end() || !w->handler) return;
                owner->waiters_.erase(it);
                auto h = std::move(*w->handler);
                w->handler.reset();
                guard.unlock();
                complete(w, std::move(h), asio::error::operation_aborted);
            });
        }
    }
};

ManualClock::ManualClock(Utc::time_point utc_start) : utc_start_(utc_start) {}

ManualClock::~ManualClock() = default;

Monotonic::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    // Monotonic time reads 24 hours past the epoch plus the elapsed time: after advance(2s) it is
    // 24 h 2 s.
    return Monotonic::time_point{std::chrono::hours{24}} + elapsed_;
}

Utc::time_point ManualClock::utc_now() const {
    std::lock_guard lock(mutex_);
    return utc_start_ + std::chrono::duration_cast<Utc::duration>(elapsed_);
}

asio::awaitable<void> ManualClock::sleep(Monotonic::duration duration) {
    // Sleepers wake on the executor of their own coroutine.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named in a statement of its own: the GCC 12 rule in ks/base/async.hpp.
    auto start = [this, duration, executor](auto handler) {
        ManualSleep::start(*this, duration, executor, std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(start, asio::use_awaitable);
}

void ManualClock::advance(Monotonic::duration by) {
    std::unique_lock lock(mutex_);
    // A non-positive step leaves the time as it is but still runs wake_due.
    if (by > Monotonic::duration::zero()) elapsed_ += by;
    wake_due(lock);
}

bool ManualClock::advance_to_next() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) return false;
    // Jumps to the earliest deadline, never backwards: with waiters at 8 s and 12 s and elapsed 5
    // s, time becomes 8 s and only the first wakes.
    auto earliest = waiters_.front()->deadline;
    for (const auto& w : waiters_) earliest = std::min(earliest, w->deadline);
    elapsed_ = std::max(elapsed_, earliest);
    wake_due(lock);
    return true;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::vector<Monotonic::duration> ManualClock::waits() const {
    std::lock_guard lock(mutex_);
    std::vector<Monotonic::duration> left;
    // Remaining time per sleeper, shortest first.
    for (const auto& w : waiters_) left.push_back(w->deadline - elapsed_);
    std::sort(left.begin(), left.end());
    return left;
}

void ManualClock::wake_due(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Waiter>> due;
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
        if (w->deadline > elapsed_) return false;
        due.push_back(w);
        return true;
    });
    // Earlier deadlines wake first.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    std::vector<std::pair<std::shared_ptr<Waiter>, asio::any_completion_handler<void(error_code)>>> ready;
    for (auto& w : due) {
        if (!w->handler) continue;
        ready.emplace_back(w, std::move(*w->handler));
        w->handler.reset();
    }
    // Handlers are posted only after unlocking, so a woken sleeper that sleeps again can take the
    // mutex.
    lock.unlock();
    for (auto& [w, h] : ready) complete(w, std::move(h), {});
}

} // namespace ks::test
