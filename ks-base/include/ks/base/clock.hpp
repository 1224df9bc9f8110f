#pragma once
// The clock that time-outs, back-offs and time stamps use, injectable so that tests run in
// virtual time: code takes a Clock& (or shared_ptr) and never calls the standard clocks or
// creates timers for waiting itself.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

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

// Whether less than `span` has passed from `at` to `now`. A reading earlier than `at` (a clock
// that a test set back, a time noted by another clock) counts as no time at all since it.
constexpr bool within(Monotonic::time_point at, Monotonic::duration span, Monotonic::time_point now) noexcept {
    return now < at || now - at < span;
}

} // namespace ks::clock
