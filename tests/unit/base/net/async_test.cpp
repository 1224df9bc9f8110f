#include "block_on.hpp"
#include "ks/base/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ks::async::Mutex;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

} // namespace

// Waiters get the lock in the order they asked for it, and a coroutine that releases and asks
// again at once queues behind them instead of taking the lock back.
TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
    asio::io_context io; // one thread: the waiters park in the order they were started
    Mutex mutex;
    std::vector<int> order;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            for (int i = 1; i <= 5; ++i) {
                asio::co_spawn(
                    io,
                    [&, i]() -> asio::awaitable<void> {
                        auto g = co_await mutex.lock();
                        order.push_back(i);
                        co_await sleep_for(1ms); // hold it across a wait
                    },
                    asio::detached);
            }
            co_await sleep_for(5ms); // all five are parked now
            guard.unlock();
            auto again = co_await mutex.lock();
            order.push_back(0);
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 0}));
}

// The lock comes to places in the order they were taken, whatever the order in which they
// start to wait; a place dropped before its turn hands the lock on when the turn comes.
TEST(AsyncMutex, PlacesAreServedInTheOrderTheyWereTaken) {
    asio::io_context io;
    Mutex mutex;
    std::vector<int> order;
    auto first = mutex.enter(); // the lock is free: this place holds it already
    auto second = mutex.enter();
    auto dropped = std::make_unique<Mutex::Place>(mutex.enter());
    auto fourth = mutex.enter();
    const auto wait = [&](Mutex::Place& place, int id) -> asio::awaitable<void> {
        auto guard = co_await place.turn();
        order.push_back(id);
        co_await sleep_for(1ms); // hold it across a wait
    };
    asio::co_spawn(io, wait(fourth, 4), asio::detached);
    asio::co_spawn(io, wait(second, 2), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleep_for(5ms); // the later places wait by now
            dropped.reset();
            co_await wait(first, 1);
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));

    // A place dropped while it holds the lock gives it back.
    { auto unused = mutex.enter(); }
    bool again = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (mutex.lock() || sleep_for(1s));
            again = r.index() == 0;
        },
        asio::detached);
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(again);
}

// Many coroutines on several threads never hold the lock at the same time, and all get it.
TEST(AsyncMutex, ExcludesAcrossThreads) {
    ks::async::Runtime rt(4);
    rt.start();
    Mutex mutex;
    std::atomic<int> inside{0}, overlaps{0}, done{0};
    int counter = 0;
    constexpr int n = 200;
    for (int i = 0; i < n; ++i) {
        ks::async::spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                auto g = co_await mutex.lock();
                if (inside.fetch_add(1) != 0) overlaps++;
                int seen = counter;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                counter = seen + 1;
                inside.fetch_sub(1);
                done++;
            },
            "mutex stress");
    }
    for (int i = 0; i < 500 && done < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), n);
    EXPECT_EQ(counter, n);
    EXPECT_EQ(overlaps.load(), 0);
}

// A lock() that loses a race against a timer leaves the queue; the lock is not handed to it.
TEST(AsyncMutex, CancelledWaiterIsSkipped) {
    asio::io_context io;
    Mutex mutex;
    bool timed_out = false, later_got_it = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            auto r = co_await (mutex.lock() || sleep_for(5ms));
            timed_out = r.index() == 1;
            guard.unlock();
            auto g2 = co_await (mutex.lock() || sleep_for(1s));
            later_got_it = g2.index() == 0;
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(later_got_it);
}

TEST(Watch, WakesOnChangeAndSeesTheSenderGo) {
    asio::io_context io;
    auto [tx, rx] = ks::async::watch<int>(0);
    std::vector<std::string> log;
    asio::co_spawn(
        io,
        [&, rx = rx]() mutable -> asio::awaitable<void> {
            EXPECT_TRUE(co_await rx.changed());
            log.push_back("changed to " + std::to_string(rx.get()));
            EXPECT_TRUE(co_await rx.wait_for([](int v) { return v >= 3; }));
            log.push_back("reached " + std::to_string(rx.get()));
            EXPECT_FALSE(co_await rx.changed());
            log.push_back("closed");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            tx.send(1);
            co_await sleep_for(1ms);
            tx.send(2);
            tx.send(3);
            co_await sleep_for(1ms);
            auto gone = std::move(tx); // dropped at the end of this scope
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"changed to 1", "reached 3", "closed"}));
}

TEST(Oneshot, DeliversTheValueOrTheSendersEnd) {
    asio::io_context io;
    std::optional<std::string> first;
    bool second_empty = false, cancelled = false;
    {
        auto [tx, rx] = ks::async::oneshot<std::string>();
        asio::co_spawn(
            io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> { first = co_await rx.receive(); },
            asio::detached);
        asio::post(io, [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("stop")); });
    }
    {
        auto [tx, rx] = ks::async::oneshot<std::monostate>();
        asio::co_spawn(
            io,
            [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                second_empty = !(co_await rx.receive()).has_value();
            },
            asio::detached);
        asio::post(io, [tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    }
    auto [keep_tx, keep_rx] = ks::async::oneshot<int>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (keep_rx.receive() || sleep_for(5ms));
            cancelled = r.index() == 1;
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(first, "stop");
    EXPECT_TRUE(second_empty);
    EXPECT_TRUE(cancelled);
}

// News announced after a ticket was taken ends the wait, even when it came before the wait
// began; a wait that lost a race leaves, and later news still reaches the next waiter.
TEST(Notifier, NewsAfterTheTicketIsNeverMissed) {
    asio::io_context io;
    ks::async::Notifier news;
    std::vector<std::string> log;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto early = news.ticket();
            news.notify_all();
            co_await news.wait(early);
            log.push_back("early news kept");
            auto r = co_await (news.wait(news.ticket()) || sleep_for(5ms));
            log.push_back(r.index() == 1 ? "gave up" : "woken too soon");
            const auto later = news.ticket();
            std::thread teller([&] { news.notify_all(); });
            co_await news.wait(later);
            teller.join();
            log.push_back("woken from another thread");
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"early news kept", "gave up", "woken from another thread"}));
}

// The bridge from a callback: the waiter resumes on its own thread, not inside the callback;
// a second call of the callback is ignored; a cancelled wait calls the operation's cancel hook
// and ends with what the operation then answers.
TEST(AsyncCallback, ResumesOnTheWaitersThreadOnceAndCancelsThroughTheHook) {
    asio::io_context io;
    int value = 0, cancels = 0;
    bool on_waiters_thread = false, lost_race = false;
    std::thread caller;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto from_thread = [&](std::function<void(int)> done) {
                caller = std::thread([done] {
                    done(1);
                    done(2);
                });
            };
            value = co_await ks::async::async_callback<int>(from_thread, asio::use_awaitable);
            on_waiters_thread = io.get_executor().running_in_this_thread();
            std::function<void(int)> kept;
            auto cancellable = [&](std::function<void(int)> done) {
                kept = done;
                return [&] {
                    ++cancels;
                    kept(-1);
                };
            };
            auto r = co_await (ks::async::async_callback<int>(cancellable, asio::use_awaitable) || sleep_for(5ms));
            lost_race = r.index() == 1;
        },
        asio::detached);
    io.run_for(5s);
    caller.join();
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(on_waiters_thread);
    EXPECT_TRUE(lost_race);
    EXPECT_EQ(cancels, 1);
}

// Blocking work runs on the pool; the awaiting coroutine resumes on its own executor with the
// value or the exception.
TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallers) {
    ks::async::Runtime rt(2);
    rt.start();
    ks::async::BlockingPool pool(2);
    auto result = ks::test::block_on(rt.executor(), [&]() -> asio::awaitable<std::string> {
        auto where = [] { return std::this_thread::get_id(); };
        auto pooled = co_await ks::async::run_blocking(pool, where);
        EXPECT_TRUE(rt.on_worker());
        bool threw = false;
        auto failing = []() -> int { throw std::runtime_error("no disk"); };
        try {
            co_await ks::async::run_blocking(pool, failing);
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "no disk";
        }
        EXPECT_TRUE(threw);
        EXPECT_TRUE(rt.on_worker());
        auto counted = 0;
        auto bump = [&counted] { ++counted; };
        co_await ks::async::run_blocking(pool, bump);
        EXPECT_EQ(counted, 1);
        EXPECT_TRUE(rt.on_worker());
        co_return pooled == std::this_thread::get_id() ? std::string("same thread") : std::string("done");
    }());
    EXPECT_EQ(result, "done");
}

// A task that throws is logged and the runtime goes on.
TEST(Spawn, AFailingTaskDoesNotEndTheProcess) {
    ks::async::Runtime rt(1);
    rt.start();
    ks::async::spawn(
        rt.executor(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "failing task");
    auto v = ks::test::block_on(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(v, 7);
}
