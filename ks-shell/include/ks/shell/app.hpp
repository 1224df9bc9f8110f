#pragma once
// The application: event loop on the GTK thread, windows by label, managed state, app menu,
// dialogs, path services, and the asynchronous runtime on which the program's tasks run.
//
// Hold it as AppHandle (a shared pointer); copies are clones of the handle and stay valid for
// the life of the process. Unless a method says otherwise it may be called from any thread.
#include <ks/shell/commands.hpp>
#include <ks/shell/dialog.hpp>
#include <ks/shell/error.hpp>
#include <ks/shell/menu.hpp>
#include <ks/shell/pages.hpp>
#include <ks/shell/state.hpp>
#include <ks/shell/window.hpp>

#include <ks/base/async.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::shell {

class App;
using AppHandle = std::shared_ptr<App>;

enum class RunEventKind {
    Ready, // the event loop runs and setup has returned successfully
    Exit,  // the application ends: the last window closed or Quit was chosen; delivered once,
           // last
};

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0; // Exit: the code the event loop will end the process with
};

// Called on the GTK thread for every run event.
using RunEventCallback = std::function<void(const AppHandle& app, const RunEvent& event)>;

// Called once on the GTK thread when the event loop is ready, before any window exists. An
// error is fatal: the shell writes "Failed to setup app: error encountered during setup hook: "
// and the error's text to standard error, opens no window and ends the process with a
// non-zero code.
using SetupHook = std::function<Result<void>(const AppHandle& app)>;

// Called on the GTK thread for every chosen custom item of the app menu.
using MenuEventHandler = std::function<void(const AppHandle& app, const MenuEvent& event)>;

// A check run while the shell is built; an error fails the build with its display text.
using BuildStep = std::function<Result<void>()>;

// What the application is assembled from. The GTK shell is built from it by
// ks::shell::gtk::build (ks/shell/gtk/app.hpp); the fake of the tests takes the same.
struct ShellConfig {
    std::string identifier;              // the application identifier (reverse-domain name)
    std::vector<unsigned char> icon_png; // the default window icon; empty: none
    PageServer pages;                    // answers the app-page origin
    CommandTable commands;               // the command bridge's table
    SetupHook setup;
    std::vector<BuildStep> build_steps; // run in order by the build
    // Keep the web view's cookies and other website data in memory only (tests); otherwise
    // they live under the data folder, in "webview".
    bool ephemeral_web_data = false;
    // Worker threads of the asynchronous runtime; 0 picks the default.
    unsigned runtime_threads = 0;
};

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    // Managed state, keyed by type (see StateRegistry).
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> object) {
        return state_registry().manage<T>(std::move(object));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return state_registry().state<T>();
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state_registry().try_state<T>();
    }

    // The window with this label, or null. Reads a registry; no round trip to the GTK thread.
    virtual WindowHandle window(std::string_view label) const = 0;
    // The labels of the open windows.
    virtual std::vector<std::string> window_labels() const = 0;

    // Builds a window and shows it. GTK thread only; from a task use async_on_main
    // (ks/shell/async.hpp). Fails when a window of that label exists or the URL does not parse.
    virtual Result<WindowHandle> build_window(WindowSpec spec) = 0;

    // Sets the app menu, releasing the one set before. GTK thread only.
    virtual Result<void> set_menu(Menu menu) = 0;
    // Sets the handler of the app menu's events, replacing the one set before.
    virtual void on_menu_event(MenuEventHandler handler) = 0;

    // Ends the application as the Quit item does (the Exit run event follows).
    virtual void quit() = 0;

    // Runs `work` on the GTK thread (queued with g_idle_add_full, never run inline). Fails
    // once the event loop has ended; `work` is then dropped without running.
    virtual Result<void> post(std::function<void()> work) = 0;
    // True on the GTK thread.
    virtual bool on_main_thread() const noexcept = 0;

    // Shows a message box with one OK button; queued to the GTK thread, not awaited.
    virtual Result<void> show_message(MessageBox box) = 0;
    // Shows a folder picker; `done` gets the chosen folder's local path, nothing when the user
    // cancelled (or chose an item without a local path), or an error.
    virtual void pick_folder(FolderPicker picker,
                             std::function<void(Result<std::optional<std::filesystem::path>>)> done) = 0;

    // Path services.
    // The application data folder: $XDG_DATA_HOME (default ~/.local/share) joined with the
    // identifier. Not created here.
    virtual Result<std::filesystem::path> data_dir() const = 0;
    // The user's Downloads folder (XDG user directory DOWNLOAD).
    virtual Result<std::filesystem::path> downloads_dir() const = 0;
    // The folder of the application's resources: the share folder beside the running
    // executable's bin folder, joined with the identifier.
    virtual Result<std::filesystem::path> resource_dir() const = 0;

    // Hands the URL to the system's default handler for links; success once it took it.
    virtual Result<void> open_url(const std::string& url) = 0;

    // The asynchronous runtime on which the program's tasks run, owned by the application.
    virtual ks::async::Runtime& runtime() const = 0;
    // Its executor (spawn tasks with ks::async::spawn(app->executor(), ...)).
    boost::asio::any_io_executor executor() const { return runtime().executor(); }
    // The pool for blocking calls.
    virtual ks::async::BlockingPool& blocking_pool() const = 0;

    const std::string& identifier() const noexcept { return identifier_; }

protected:
    explicit App(std::string identifier) : identifier_(std::move(identifier)) {}

    // The web view's cookie store, one for every window; reached through Window's cookie
    // methods, which carry the call here. GTK thread only; `done` is called exactly once.
    friend class Window;
    virtual void list_cookies(const std::string& url, std::function<void(Result<std::vector<Cookie>>)> done) = 0;
    virtual void keep_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) = 0;
    virtual void remove_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) = 0;

    StateRegistry& state_registry() const noexcept { return state_; }

private:
    std::string identifier_;
    mutable StateRegistry state_;
};

} // namespace ks::shell
