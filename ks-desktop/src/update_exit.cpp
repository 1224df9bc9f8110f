// The pending-update state and the exit callback.
#include <ks/desktop/update_exit.hpp>

namespace ks::desktop::update {

void start_updates(const AppHandle&) {}

void on_run_event(const AppHandle& app, const ks::shell::RunEvent& event) {
    if (event.kind != ks::shell::RunEventKind::Exit) return;
    auto pending = app->try_state<Pending>();
    if (!pending) return;
    std::lock_guard lock(pending->mutex);
    // Taking the update out and installing it comes with the update task; nothing is kept yet.
}

} // namespace ks::desktop::update
