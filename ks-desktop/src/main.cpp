// Process entry of the desktop application.
#include "ks/base/log.hpp"
#include "ks/desktop/chrome.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/config/pages.hpp"
#include "ks/desktop/router.hpp"
#include "ks/desktop/setup.hpp"
#include "ks/desktop/update/update_settings.hpp"
#include "ks/desktop/update/updater.hpp"
#include "ks/shell/gtk/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// A browser starts its native-messaging host with the extension's origin as first argument.
constexpr std::string_view extension_prefix = "chrome-extension://";

bool selects_host_mode(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return false;
    const std::string_view first(argv[1], std::strlen(argv[1]));
    return first.size() >= extension_prefix.size() && first.starts_with(extension_prefix);
}

// The context is built on a start-up thread whose stack is the platform's usual main-thread
// stack, 8 MiB, fixed so it does not depend on the limit the process was started with. The
// build itself is shallow (fixed fields, the embedded settings, the version parse).
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<ks::desktop::pages::PageTable> pages;
    std::optional<ks::desktop::config::Context> context;
    std::string failure;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context.emplace(ks::desktop::config::build_context(std::move(*job->pages)));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Builds the application context on the start-up thread; ends the process with 101 when the
// thread cannot be made or the build fails.
ks::desktop::config::Context build_context_or_exit() {
    ContextJob job;
    job.pages.emplace(ks::desktop::pages::PageTable::embedded());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(error),
                     error);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "%s\nfailed to create the application context\n", job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.context);
}

} // namespace

int main(int argc, char** argv) {
    // Host mode decides before anything else runs: no logging, no configuration, no window.
    if (selects_host_mode(argc, argv)) return ks::desktop::chrome::run_chrome_host(argv[1]);

    ks::log::install();

    auto context = build_context_or_exit();
    const bool updates = ks::desktop::update::updates_allowed(context.config.plugins);

    ks::shell::ShellConfig shell;
    shell.identifier = context.config.identifier;
    if (context.default_window_icon)
        shell.icon_png.assign(context.default_window_icon->begin(), context.default_window_icon->end());
    shell.pages = ks::desktop::pages::server(context.pages, context.config.content_security_policy);
    shell.commands = ks::desktop::invoke_handler();
    shell.setup = [updates](const ks::shell::AppHandle& app) { return ks::desktop::setup(app, updates); };
    if (updates) {
        // The updater reads its settings as the shell is built: a feed that breaks its rules
        // fails the build.
        shell.build_steps.push_back([plugins = context.config.plugins]() -> ks::shell::Result<void> {
            if (auto checked = ks::desktop::update::check_updater_settings(plugins); !checked)
                return ks::shell::Error::of(checked.error().message());
            return {};
        });
    }

    auto built = ks::shell::gtk::build(std::move(shell));
    if (!built) {
        KS_ERROR("ks_desktop", "the app stopped", {"err", built.error().message()});
        return 1;
    }
    return ks::shell::gtk::run(*built, ks::desktop::update::on_run_event);
}
