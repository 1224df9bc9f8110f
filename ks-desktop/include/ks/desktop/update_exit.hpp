#pragma once
// What the frame holds of self-update: the pending-update state, the start of the update task
// and the exit callback that would install a verified update when the application ends.
//
// The update task and the installer are not built yet: `start_updates` does nothing and no
// update is ever pending.
#include <ks/desktop/desktop.hpp>
#include <ks/shell/app.hpp>

#include <mutex>

namespace ks::desktop::update {

// The verified update waiting for the exit. Registered as managed state only when updates
// are enabled. Nothing fills it yet.
struct Pending {
    std::mutex mutex;
    bool holds_update = false;
};

// Starts the update task; returns at once.
void start_updates(const AppHandle& app);

// The run-event callback: acts only on the exit event, and only when Pending is registered.
void on_run_event(const AppHandle& app, const ks::shell::RunEvent& event);

} // namespace ks::desktop::update
