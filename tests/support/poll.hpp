#pragma once
// Waiting in tests for something another thread or process brings about, with a bound.
#include <chrono>
#include <functional>
#include <thread>

namespace ks::test {

// Checks the condition every `interval` until it holds or `limit` has passed; its value at
// the end.
[[nodiscard]] inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

} // namespace ks::test
