#pragma once
// The clock the tests give the code under test: virtual time that only the test moves.
#include <ks/base/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ks::test {

// Time stands still until advance() moves it. Sleepers wake when the
// virtual time reaches their deadline, on their own executor. Thread-safe. The clock must
// outlive its sleepers and be destroyed before the io_context they run on (declare it after
// the io_context); a sleeper whose operation is cancelled leaves at once.
class ManualClock final : public ks::clock::Clock {
public:
    using Monotonic = ks::clock::Monotonic;
    using Utc = ks::clock::Utc;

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
    // The time left to each sleeper's deadline, soonest first: tells sleepers apart by how long
    // they sleep.
    std::vector<Monotonic::duration> waits() const;

    struct Waiter;

private:
    friend struct ManualSleep;
    void wake_due(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    Monotonic::duration elapsed_{};
    Utc::time_point utc_start_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

} // namespace ks::test
