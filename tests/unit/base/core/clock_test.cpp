#include <ks/base/clock.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeInVirtualTime) {
    asio::io_context io;
    ks::clock::ManualClock clock;
    const auto start = clock.now();
    const auto utc_start = clock.utc_now();
    std::vector<int> woke;
    auto sleeper = [&](int id, std::chrono::seconds d) -> asio::awaitable<void> {
        co_await clock.sleep(d);
        woke.push_back(id);
    };
    asio::co_spawn(io, sleeper(1, 5s), asio::detached);
    asio::co_spawn(io, sleeper(2, 2s), asio::detached);
    asio::co_spawn(io, sleeper(3, 0s), asio::detached);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3}));
    EXPECT_EQ(clock.sleepers(), 2u);

    clock.advance(1s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3}));
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3, 2}));
    EXPECT_TRUE(clock.advance_to_next());
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(clock.advance_to_next());
    EXPECT_EQ(clock.now() - start, 5s);
    EXPECT_EQ(clock.utc_now() - utc_start, 5s);
}

TEST(ManualClock, ACancelledSleepLeaves) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    ks::clock::ManualClock clock;
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto result = co_await (clock.sleep(10s) || clock.sleep(1s));
            winner = static_cast<int>(result.index());
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(winner, 1);
    EXPECT_EQ(clock.sleepers(), 0u);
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
    io.run();
    EXPECT_TRUE(done);
    EXPECT_GE(clock->now() - start, 5ms);
    EXPECT_LT(std::chrono::abs(clock->utc_now() - std::chrono::system_clock::now()), 1s);
}
