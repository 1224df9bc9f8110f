#pragma once
// Private declarations of the GTK shell, shared by its translation units.
#include <ks/base/glib_handle.hpp>
#include <ks/shell/gtk/app.hpp>
#include <ks/shell/gtk/load_reports.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ks::shell::gtk {

// Logs the exception being handled as a failure of the named handler called from C.
void report_handler_failure(const char* what) noexcept;

// Runs `f` for a call that came from C (a signal handler, the scheme handler, an idle
// callback): no exception may unwind through C frames, so any one is logged here once and
// `safe` returned instead of f's result (a handler without a result passes no `safe`).
template <class F, class R = std::invoke_result_t<F&>>
R from_c(const char* what, std::type_identity_t<R> safe, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        report_handler_failure(what);
        return safe;
    }
}

template <class F>
void from_c(const char* what, F&& f) noexcept {
    static_assert(std::is_void_v<std::invoke_result_t<F&>>, "a handler with a result passes its safe answer");
    try {
        f();
    } catch (...) {
        report_handler_failure(what);
    }
}

class GtkShellApp;

// One web-view window. Created and torn down on the GTK thread; the public methods post there.
class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(std::weak_ptr<GtkShellApp> app, WindowSpec spec);
    ~GtkShellWindow() override;

    const std::string& label() const noexcept override { return spec_.label; }
    bool alive() const noexcept override { return alive_.load(); }
    Result<void> navigate(std::string url) override;
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> close() override;
    Result<std::string> url() const override;

    // GTK thread.
    Result<void> create(WebKitWebContext* context);
    const WindowSpec& spec() const noexcept { return spec_; }
    WebKitWebView* view() const noexcept { return view_; }
    std::shared_ptr<GtkShellApp> app() const { return app_.lock(); }
    // The origin of the URL the window was created with, e.g. "kestrune://app".
    const std::string& first_origin() const noexcept { return first_origin_; }
    void set_current_url(const char* uri);
    // A main-frame load started (GTK thread).
    void load_started();
    // The main frame's loads, reported to the page-load handler (GTK thread).
    LoadReports& loads() noexcept { return loads_; }
    // Whether navigate() was called since the current load started (GTK thread): that load
    // was left, and its failure must not put the engine's error page over the asked one.
    bool left_since_load_start() const noexcept { return navigations_asked_.load() > asked_at_load_start_; }

    // Whether a key press is not the one seen last, which the engine passes through again when
    // the page left it alone (GTK thread).
    bool first_pass(std::uint32_t time, std::uint16_t keycode) noexcept {
        const bool again = last_key_ && last_key_->first == time && last_key_->second == keycode;
        last_key_ = std::pair(time, keycode);
        return !again;
    }

    // The window behind a web view (GTK thread), or null.
    static GtkShellWindow* from_view(WebKitWebView* view);

protected:
    std::shared_ptr<App> owner() const override;

private:
    // Queues `job` on the GTK thread, where it runs only if the window still lives.
    Result<void> request(std::function<void(GtkShellWindow&)> job);
    void destroyed();
    void install_handlers();
    // Lets the held finish of the current load stand once its span has passed (GTK thread).
    void hold_finish(std::uint64_t hold);

    std::weak_ptr<GtkShellApp> app_;
    WindowSpec spec_;
    std::string first_origin_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> alive_{true};
    mutable std::mutex mutex_;
    std::string current_url_;
    LoadReports loads_; // GTK thread
    std::atomic<std::uint64_t> navigations_asked_{0};
    std::optional<std::pair<std::uint32_t, std::uint16_t>> last_key_; // GTK thread
    std::uint64_t asked_at_load_start_ = 0;                           // GTK thread
    // Keeps the window object alive while its widget exists.
    std::shared_ptr<GtkShellWindow> self_;

    friend void install_bridge(GtkShellWindow& window, WebKitUserContentManager* content);
    friend void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);
};

class GtkShellApp : public App, public BuiltApp {
public:
    GtkShellApp(ShellConfig config);
    ~GtkShellApp() override;

    // BuiltApp
    AppHandle handle() const override;

    // App
    WindowHandle window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Result<WindowHandle> build_window(WindowSpec spec) override;
    Result<void> set_menu(Menu menu) override;
    void on_menu_event(MenuEventHandler handler) override;
    void quit() override;
    Result<void> post(std::function<void()> work) override;
    bool on_main_thread() const noexcept override;
    Result<void> show_message(MessageBox box) override;
    void pick_folder(FolderPicker picker,
                     std::function<void(Result<std::optional<std::filesystem::path>>)> done) override;
    Result<std::filesystem::path> data_dir() const override;
    Result<std::filesystem::path> downloads_dir() const override;
    Result<std::filesystem::path> resource_dir() const override;
    Result<void> open_url(const std::string& url) override;
    ks::async::Runtime& runtime() const override { return *runtime_; }
    ks::async::BlockingPool& blocking_pool() const override;

    // Build and run (GTK thread).
    Result<void> build();
    int run(RunEventCallback on_run_event);

    const ShellConfig& config() const noexcept { return config_; }
    WebKitWebContext* context() const noexcept { return context_.get(); }
    GtkApplication* gapp() const noexcept { return gapp_.get(); }
    WebKitCookieManager* cookie_manager() const;
    void forget_window(const std::string& label, const GtkShellWindow* which);
    // What the first page does not wait for: the runtime's workers, the cookie store, the
    // default icon. Runs once, right after the first window asked for its page, or after setup
    // when it built none (GTK thread).
    void start_beside_first_page();
    void menu_item_chosen(const std::string& id);

protected:
    // The web context's cookie manager (cookies.cpp).
    void list_cookies(const std::string& url, std::function<void(Result<std::vector<Cookie>>)> done) override;
    void keep_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) override;
    void remove_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) override;

private:
    void activate();

    ShellConfig config_;
    // Declared before the windows, so released after them.
    GObjectPtr<GtkApplication> gapp_;
    GObjectPtr<WebKitWebContext> context_;
    std::unique_ptr<ks::async::Runtime> runtime_;
    mutable std::unique_ptr<ks::async::BlockingPool> pool_;
    mutable std::once_flag pool_made_;
    std::string cookie_storage_; // empty: the web data is ephemeral
    bool started_ = false;
    std::thread::id main_thread_;
    std::atomic<bool> loop_ended_{false};
    bool activated_ = false;
    RunEventCallback on_run_event_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;

    std::mutex menu_mutex_;
    MenuEventHandler menu_handler_;
    std::vector<std::string> menu_actions_; // names of the actions of the current menu
};

// Pieces of the shell in their own translation units.
void register_app_scheme(GtkShellApp& app, WebKitWebContext* context);
void install_bridge(GtkShellWindow& window, WebKitUserContentManager* content);
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer);
void apply_locale_languages(WebKitWebContext* context);
void follow_colour_scheme();
Result<void> set_default_icon(const std::vector<unsigned char>& png);
Result<std::vector<std::string>> install_menu(GtkApplication* app, const Menu& menu,
                                              const std::vector<std::string>& old_actions,
                                              std::function<void(std::string)> on_item);
void show_message_dialog(const MessageBox& box);
void show_folder_picker(const FolderPicker& picker,
                        std::function<void(Result<std::optional<std::filesystem::path>>)> done);

// A GError's message, or the fallback when there is none.
std::string error_text(const GErrorPtr& error, const char* fallback);

} // namespace ks::shell::gtk
