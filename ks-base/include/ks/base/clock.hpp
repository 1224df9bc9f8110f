#pragma once
// The clock that time-outs, back-offs and time stamps use, injectable so that tests run in
// virtual time: code takes a Clock& (or shared_ptr) and never calls the standard clocks or
// creates timers for waiting itself.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ks::clock {

using Monotonic = std::chrono::steady_clock;
using Utc = std::chrono::system_clock;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for intervals and deadlines.
    virtual Monotonic::time_point now() const = 0;
    // Wall-clock time in UTC, for time stamps and expiry times given by peers.
    virtual Utc::time_point utc_now() const = 0;
    // Waits for the duration on the calling coroutine's executor. Cancellable like any Asio
    // operation (per-operation cancellation): it then throws boost::system::system_error
    // with operation_aborted.
    virtual boost::asio::awaitable<void> sleep(Monotonic::duration duration) = 0;
};

// The real clocks and Asio steady timers. One shared instance.
std::shared_ptr<Clock> system();

// A clock for tests: time stands still until advance() moves it. Sleepers wake when the
// virtual time reaches their deadline, on their own executor. Thread-safe. The clock must
// outlive its sleepers and be destroyed before the io_context they run on (declare it after
// the io_context); a sleeper whose operation is cancelled leaves at once.
class ManualClock final : public Clock {
public:
    // Starts at the given UTC time; the monotonic time starts at an arbitrary fixed point.
    explicit ManualClock(Utc::time_point utc_start = Utc::time_point{std::chrono::seconds{1'800'000'000}});
    ~ManualClock() override;

    Monotonic::time_point now() const override;
    Utc::time_point utc_now() const override;
    boost::asio::awaitable<void> sleep(Monotonic::duration duration) override;

    // Moves both clocks forward and wakes every sleeper whose deadline has come.
    void advance(Monotonic::duration by);
    // Moves the virtual time to the earliest pending deadline (and wakes those sleepers);
    // false when nobody sleeps.
    bool advance_to_next();
    // Number of coroutines currently asleep on this clock.
    std::size_t sleepers() const;

    struct Waiter;

private:
    friend struct ManualSleep;
    void wake_due(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    Monotonic::duration elapsed_{};
    Utc::time_point utc_start_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

} // namespace ks::clock
