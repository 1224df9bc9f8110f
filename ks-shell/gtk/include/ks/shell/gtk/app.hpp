#pragma once
// The GTK 3 + WebKitGTK 4.1 shell: build the application from its config, then run it.
//
//   auto built = ks::shell::gtk::build(std::move(config));
//   if (!built) { KS_ERROR("ks_desktop", "the app stopped", {"err", built.error().message()}); return 1; }
//   return ks::shell::gtk::run(*built, on_run_event);
#include <ks/shell/app.hpp>

namespace ks::shell::gtk {

// A built application, not yet running.
class BuiltApp {
public:
    virtual ~BuiltApp() = default;
    // The application handle (valid before run, e.g. for tests that post work ahead).
    virtual AppHandle handle() const = 0;
};

// Builds the application: initialises GTK (no display is a failure), runs the config's build
// steps, creates the GtkApplication (G_APPLICATION_NON_UNIQUE), the web context with the
// "kestrune" scheme and the runtime. Call on the thread that will run the event loop.
Result<std::shared_ptr<BuiltApp>> build(ShellConfig config);

// Runs the event loop on the calling thread until the application ends: calls the setup hook
// once, then `on_run_event` for every run event, Exit last. Returns the process exit code
// (0 after a normal end). A failed setup writes its text to standard error and ends the
// process with exit code 1 without returning.
int run(const std::shared_ptr<BuiltApp>& app, RunEventCallback on_run_event);

} // namespace ks::shell::gtk
