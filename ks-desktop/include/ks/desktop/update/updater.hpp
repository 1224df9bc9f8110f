#pragma once
// Self-update in the running app: the pending-update state, the update task that fills it and
// the exit callback that installs what it holds when the application ends.
#include <ks/base/clock.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/update/feed.hpp>
#include <ks/desktop/update/install.hpp>
#include <ks/shell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ks::desktop::update {

// The verified update waiting for the exit: the update and its package's bytes. Registered as
// managed state only when updates are enabled; only the update task fills it and only the exit
// callback empties it.
struct Pending {
    std::mutex mutex;
    std::optional<std::pair<Update, std::string>> slot;
};

// What the update task works with: the settings, the running version and package name, this
// computer's platform, the running program and the request bounds.
struct TaskConfig {
    Settings settings;
    std::string current_version;
    std::string package_name;
    Platform platform;
    RunningProgram running;
    Limits limits;
};

// The task's configuration from the application's own settings.
TaskConfig app_task_config();

// One cycle: ask the feed, download and verify a newer version, keep it in Pending.
boost::asio::awaitable<void> run_cycle(std::shared_ptr<Pending> pending, const TaskConfig& config);

// The update task: 10 s after it starts, then a cycle 86,400 s after the previous one ended,
// timed by `clock`. Never ends, unless no update could ever install over the running program:
// then it logs why once, at its start, and ends without asking the feed.
boost::asio::awaitable<void> check_updates(std::shared_ptr<Pending> pending, TaskConfig config,
                                           std::shared_ptr<ks::clock::Clock> clock);

// Starts the update task on the app's runtime, on the desktop's clock; returns at once.
void start_updates(const AppHandle& app);

// Takes the pending update, if any, and installs it through the launcher. Logs its progress.
void install_pending(Pending& pending, Launcher& launcher, const InstallOptions& options = {});

// The run-event callback: acts only on the exit event, and only when Pending is registered.
void on_run_event(const AppHandle& app, const ks::shell::RunEvent& event);

} // namespace ks::desktop::update
