#pragma once
// The desktop's shared state: one record built once by setup, registered with the shell as
// managed state and shared by reference count for the life of the process. Every command,
// window and menu handler and background task reaches the desktop through it.
//
// Locks: `address`, `sign_in`, `agent`, `way_home` and `presses` are plain mutexes held only to copy or
// change the value, never across a wait (a lock never stays poisoned: the value is simply
// used); `harness` is an asynchronous mutex that the agent start holds for its whole run;
// `connect` is one that each connect holds from saving settings.json through its navigation.
#include <ks/base/async.hpp>
#include <ks/base/clock.hpp>
#include <ks/base/url.hpp>
#include <ks/desktop/agent/harness.hpp>
#include <ks/desktop/presses.hpp>
#include <ks/desktop/sign_in/attempt.hpp>
#include <ks/local/api.hpp>
#include <ks/shell/app.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ks::http {
class Client;
}
namespace ks::local {
class Service;
}
namespace ks::desktop::kept {
class Store;
}

namespace ks::desktop {

// The shell's application handle: windows by label, managed state, menu, runtime.
using AppHandle = ks::shell::AppHandle;

// A value behind its own mutex. The lock is held only for the copy or the change.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs f(T&) under the lock; f must not wait.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Where the agent's page is, and whether the agent window was shown for it.
struct AgentPlace {
    ks::url::Url address;
    bool shown = false;
};

// The main window's way back to the organization after the page-load policy sent a page of
// another site to the browser: while no other navigation and no press of the person's came
// since, a page of another site that the window reaches is where the organization leads.
struct WayHome {
    std::uint64_t navigation = 0; // the count of main-window navigations with the way back
    std::uint64_t presses = 0;    // the count of the person's presses when it began
    std::string sent;             // the page that went to the browser
};

// The shared state. Fields without a lock never change after setup.
struct Desktop {
    Desktop(AppHandle app_, std::shared_ptr<ks::http::Client> client_, std::optional<ks::url::Url> address_,
            std::filesystem::path settings_path_, std::shared_ptr<ks::local::Service> service_,
            ks::local::api::Endpoint endpoint_, std::shared_ptr<kept::Store> kept_, std::uint16_t loopback_port_)
        : app(std::move(app_)), client(std::move(client_)), address(std::move(address_)),
          settings_path(std::move(settings_path_)), service(std::move(service_)), endpoint(std::move(endpoint_)),
          kept(std::move(kept_)), loopback_port(loopback_port_) {}
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    AppHandle app;
    std::shared_ptr<ks::http::Client> client;    // the one HTTP client of the program
    Locked<std::optional<ks::url::Url>> address; // the organization address (bare origin, "/")
    Locked<SignIn> sign_in;
    std::filesystem::path settings_path;
    std::shared_ptr<ks::local::Service> service;
    ks::local::api::Endpoint endpoint; // the local API's base URL and access token
    // The harness that runs now. The agent start holds the mutex for its whole run.
    ks::async::Mutex harness_mutex;
    std::optional<agent::Harness> harness; // only under harness_mutex
    // Held by a connect from saving settings.json through the navigation. First come, first
    // served: the connects change this desktop's state in the order they came in.
    ks::async::Mutex connect_mutex;
    Locked<std::optional<AgentPlace>> agent;
    std::shared_ptr<kept::Store> kept;
    std::atomic<std::uint64_t> agent_generation{0}; // agent starts begun so far
    std::atomic<std::uint64_t> navigations{0};      // main-window navigations through navigate_main
    Locked<std::optional<WayHome>> way_home;        // only the main window's policies use it
    Locked<Presses> presses;                        // the person's presses in the main window
    std::uint16_t loopback_port = 0;                // the sign-in loopback listener's port
    // The one clock of the desktop's waits and time stamps (the sign-in attempts' lifetime, the
    // agent's start, stop and back-off, the update task); code without a Desktop is handed it.
    // Tests put a manual one here before anything runs.
    std::shared_ptr<ks::clock::Clock> clock = ks::clock::system();
};

} // namespace ks::desktop
