#pragma once
// Waiting for a task from a thread that is not the runtime's: the tests' and benchmarks' way
// into the coroutines. The application never blocks on a task.
#include <ks/base/async.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace ks::test {

// Runs `task` on `ex` and blocks the calling thread until it has finished; returns its value or
// rethrows its exception. Never call it on a thread that runs `ex`, which would deadlock.
template <class T>
T block_on(ks::async::Executor ex, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::use_future).get();
}

} // namespace ks::test
