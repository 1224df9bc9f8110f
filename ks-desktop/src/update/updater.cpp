// The update task and the exit callback.
#include <ks/desktop/update/updater.hpp>

#include <ks/base/log.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/update/signature.hpp>

#include <chrono>
#include <cstdio>

namespace ks::desktop::update {
namespace {

constexpr std::string_view target = "ks_desktop::update";

// A view over the string's own bytes, not a copy. It stays valid only while that string lives
// unchanged, which is why the downloaded string is kept alongside the update.
std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace

// Settings that do not read leave config.settings default-constructed, with no log here.
TaskConfig app_task_config() {
    TaskConfig config;
    if (auto read = read_settings(config::updater_settings())) config.settings = std::move(*read);
    config.current_version = std::string(config::version);
    config.package_name = std::string(config::product_name);
    config.platform = Platform::current();
    config.running = RunningProgram::current();
    return config;
}

// One check: build the updater, check the feed, download, verify the signature, then park the
// result in the slot. Any failure logs and ends the cycle with nothing stored.
boost::asio::awaitable<void> run_cycle(std::shared_ptr<Pending> pending, const TaskConfig& config) {
    {
        std::lock_guard lock(pending->mutex);
        // Returns at once when an update already waits, so a verified download is never replaced.
        // The lock is released before any co_await.
        if (pending->slot) co_return;
    }
    auto built = Updater::build(config.settings, config.current_version, config.platform, config.limits);
    if (!built) {
        KS_WARN(target, "the updater could not start", {"err", built.error().message()});
        co_return;
    }
    auto& updater = **built;
    auto checked = co_await updater.check();
    if (!checked) {
        KS_WARN(target, "the update feed could not be read", {"err", checked.error().message()});
        co_return;
    }
    // checked holds an optional release; empty means the running version is current.
    if (!*checked) {
        KS_DEBUG(target, "the app is up to date");
        co_return;
    }
    Release release = std::move(**checked);
    // The version is copied because release is moved into Update below but is still logged
    // afterwards.
    const std::string version = release.version;
    KS_INFO(target, "downloading an update", {"version", version});
    auto downloaded = co_await updater.download(release);
    if (!downloaded) {
        KS_WARN(target, "the update was not taken", {"version", version}, {"err", downloaded.error().message()});
        co_return;
    }
    std::string bytes = std::move(*downloaded);
    // The check runs over the exact bytes that will be handed to the installer, using the key and
    // the signed-version rule from the same settings.
    if (auto verified = verify_signature(as_bytes(bytes), release.signature, release.version, config.settings.pubkey,
                                         config.settings.require_signed_version);
        !verified) {
        KS_WARN(target, "the update was not taken", {"version", version}, {"err", verified.error().message()});
        co_return;
    }
    Update update{std::move(release), config.settings, config.package_name,
                  // The app's clean-up before the installer starts: buffered output is written,
                  // since the process then ends without running its exit handlers.
                  [] { std::fflush(nullptr); }};
    {
        // The pair is stored under the mutex, so install_pending's swap sees either an empty slot
        // or a complete update with its bytes.
        std::lock_guard lock(pending->mutex);
        pending->slot.emplace(std::move(update), std::move(bytes));
    }
    KS_INFO(target, "update downloaded and verified: it installs when the app quits", {"version", version});
}

// If nothing could ever install over this program, no download happens. Otherwise the first cycle
// runs 10 s after start and then one runs every 86 400 s (one day), for as long as the task lives.
boost::asio::awaitable<void> check_updates(std::shared_ptr<Pending> pending, TaskConfig config,
                                           std::shared_ptr<ks::clock::Clock> clock) {
    // What could never install would be downloaded again at every start and refused at every quit.
    if (auto installable = updates_can_install(config.running); !installable) {
        KS_WARN(target, "updates are not downloaded: none could install over this program",
                {"err", installable.error().message()});
        co_return;
    }
    co_await clock->sleep(std::chrono::seconds(10));
    while (true) {
        co_await run_cycle(pending, config);
        co_await clock->sleep(std::chrono::seconds(86'400));
    }
}

// Without a Pending state in the app, no task is spawned.
void start_updates(const AppHandle& app) {
    auto pending = app->try_state<Pending>();
    if (!pending) return;
    ks::async::spawn(app->executor(),
                     check_updates(std::move(pending), app_task_config(), app->state<Desktop>()->clock),
                     "check_updates");
}

// The slot is swapped out under the lock and installed after it is released. A second call, or a
// call with nothing pending, finds an empty slot and returns.
void install_pending(Pending& pending, Launcher& launcher, const InstallOptions& options) {
    std::optional<std::pair<Update, std::string>> taken;
    {
        std::lock_guard lock(pending.mutex);
        taken.swap(pending.slot);
    }
    if (!taken) return;
    const std::string& version = taken->first.release.version;
    KS_INFO(target, "installing the update", {"version", version});
    if (auto installed = install(taken->first, as_bytes(taken->second), launcher, options); !installed)
        KS_ERROR(target, "the update did not install", {"version", version}, {"err", installed.error().message()});
    else
        KS_INFO(target, "update installed", {"version", version});
}

// Only the Exit event installs, through a DetachedLauncher, with default InstallOptions.
void on_run_event(const AppHandle& app, const ks::shell::RunEvent& event) {
    if (event.kind != ks::shell::RunEventKind::Exit) return;
    auto pending = app->try_state<Pending>();
    if (!pending) return;
    DetachedLauncher launcher;
    install_pending(*pending, launcher);
}

} // namespace ks::desktop::update
