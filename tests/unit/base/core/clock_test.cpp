/*
 * Tests the virtual clock by spawning coroutines on an io_context, running ready handlers with
 * poll(), and moving time by hand, then checking which sleepers woke and in what order. A last
 * test sleeps on the system clock for real. poll() runs only what is ready and then returns, so
 * each check sees exactly the wake-ups the preceding advance caused. CountingExecutor wraps the
 * io_context's executor to count its live copies, so a test can check that every copy of a
 * sleeper's executor is destroyed once.
 */
#include "manual_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The executor of an io_context, counting its live copies: a copy destroyed twice shows as a
// count below zero once everything is gone. Small enough to sit inside any_io_executor, so
// every copy the coroutine machinery makes is one of these.
int live_executors = 0;

class CountingExecutor {
public:
    // Every constructor, copies included, adds one and the destructor takes one away, so the
    // counter returns to zero only when constructions and destructions match.
    explicit CountingExecutor(asio::io_context& io) : inner_(io.get_executor()) { ++live_executors; }
    CountingExecutor(const CountingExecutor& other) noexcept : inner_(other.inner_) { ++live_executors; }
    CountingExecutor& operator=(const CountingExecutor& other) noexcept = default;
    ~CountingExecutor() { --live_executors; }

    // These queries and require make the type an executor asio accepts; blocking.never tells asio
    // that execute never runs f inline.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
        // Passes f to the io_context's executor with never-blocking required, so f is queued and
        // runs on a later poll().
        asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    }
    // Two copies are equal when they wrap the same io_context's executor.
    friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

private:
    asio::io_context::executor_type inner_;
};

} // namespace

TEST(ManualClock, SleepersWakeInVirtualTime) {
    asio::io_context io;
    ks::test::ManualClock clock;
    const auto start = clock.now();
    const auto utc_start = clock.utc_now();
    std::vector<int> woke;
    auto sleeper = [&](int id, std::chrono::seconds d) -> asio::awaitable<void> {
        co_await clock.sleep(d);
        woke.push_back(id);
    };
    asio::co_spawn(io, sleeper(1, 5s), asio::detached);
    asio::co_spawn(io, sleeper(2, 2s), asio::detached);
    // A zero sleep ends at the first poll with no advance, so woke is {3} and two remain asleep.
    asio::co_spawn(io, sleeper(3, 0s), asio::detached);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3}));
    EXPECT_EQ(clock.sleepers(), 2u);

    // One second in, neither the 2s nor the 5s deadline has come.
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3}));
    // At two seconds sleeper 2 is due; its wake runs on its executor and only shows after poll().
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3, 2}));
    // Jumps three more seconds to the 5s deadline: 1 + 1 + 3 gives the 5s both clocks are checked
    // against below.
    EXPECT_TRUE(clock.advance_to_next());
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3, 2, 1}));
    // No sleeper remains, so it returns false and leaves time where it is.
    EXPECT_FALSE(clock.advance_to_next());
    EXPECT_EQ(clock.now() - start, 5s);
    EXPECT_EQ(clock.utc_now() - utc_start, 5s);
}

TEST(ManualClock, ACancelledSleepLeaves) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    ks::test::ManualClock clock;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // || runs both sleeps and cancels the other when one ends; index 1 means the
            // right-hand 1s sleep won.
            auto result = co_await (clock.sleep(10s) || clock.sleep(1s));
            winner = static_cast<int>(result.index());
        },
        asio::detached);
    io.poll();
    // Both sleeps are registered before any time moves.
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(winner, 1);
    // The cancelled 10s sleep has left at once instead of waiting for its deadline.
    EXPECT_EQ(clock.sleepers(), 0u);
}

// The sleeper's executor is copied into the clock and back: each copy is destroyed once.
TEST(ManualClock, DestroysEachCopyOfTheSleepersExecutorOnce) {
    // Reset because the counter is global to the test program.
    live_executors = 0;
    bool woke = false;
    {
        asio::io_context io;
        // This executor does not count outstanding work: the guard keeps poll() from stopping.
        auto work = asio::make_work_guard(io);
        // Declared after io in the inner scope, so the clock is destroyed first and both are gone
        // before the count is checked.
        ks::test::ManualClock clock;
        asio::co_spawn(
            CountingExecutor(io),
            [&]() -> asio::awaitable<void> {
                co_await clock.sleep(1s);
                woke = true;
            },
            asio::detached);
        io.poll();
        clock.advance(1s);
        io.poll();
    }
    EXPECT_TRUE(woke);
    // Zero means no copy outlived the scope and none was destroyed twice; a double destruction
    // would show below zero.
    EXPECT_EQ(live_executors, 0);
}

TEST(SystemClock, SleepsForReal) {
    asio::io_context io;
    auto clock = ks::clock::system();
    bool done = false;
    const auto start = clock->now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await clock->sleep(5ms);
            done = true;
        },
        asio::detached);
    // run() returns once the sleep is done and no work remains.
    io.run();
    EXPECT_TRUE(done);
    // Only a lower bound, since a real sleep may run longer.
    EXPECT_GE(clock->now() - start, 5ms);
    EXPECT_LT(std::chrono::abs(clock->utc_now() - std::chrono::system_clock::now()), 1s);
}
