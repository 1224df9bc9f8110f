/*
 * Gives the process one shared Clock that reads the steady and UTC system clocks and sleeps on an
 * asio steady timer bound to the awaiting coroutine's executor.
 */
#include "ks/base/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ks::clock {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
public:
    Monotonic::time_point now() const override { return Monotonic::now(); }
    Utc::time_point utc_now() const override { return Utc::now(); }
    asio::awaitable<void> sleep(Monotonic::duration duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

} // namespace

std::shared_ptr<Clock> system() {
    // Built once, on the first call, even when threads race to it; every caller then shares this
    // same instance.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace ks::clock
