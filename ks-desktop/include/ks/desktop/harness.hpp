#pragma once
// A running harness, as the agent start records it in the desktop's harness slot.
#include <ks/base/url.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace ks::desktop {

struct Harness {
    ks::url::Url page;                        // the agent's page address the harness reported
    std::function<void()> stop;               // asks the harness to end
    std::shared_ptr<std::atomic<bool>> ended; // set once the harness process has ended
};

} // namespace ks::desktop
