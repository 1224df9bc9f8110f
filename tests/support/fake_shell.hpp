#pragma once
// A fake of the shell for tests without a display. It implements ks::shell::App and
// ks::shell::Window, records what the program asks of them (windows built, navigations,
// window requests, cookies, menu, dialogs, opened URLs) and lets a test play the user and the
// web view (page events, menu choices, folder-picker answers, a page's command calls).
//
// Threads are real: the fake has its own "GTK thread" (one thread running a queue, so post()
// never runs inline), its own runtime (two worker threads) and blocking pool.
// Window handlers and command handlers run on the fake GTK thread, as in the real shell.
// The simulate_* calls and run_on_main() wait for the GTK thread; calling them from the GTK
// thread itself runs them inline.
#include <ks/shell/app.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

class FakeApp;

class FakeWindow : public ks::shell::Window {
public:
    FakeWindow(std::weak_ptr<FakeApp> app, ks::shell::WindowSpec spec);

    // ks::shell::Window
    const std::string& label() const noexcept override;
    bool alive() const noexcept override;
    ks::shell::Result<void> navigate(std::string url) override;
    ks::shell::Result<void> unminimize() override;
    ks::shell::Result<void> show() override;
    ks::shell::Result<void> focus() override;
    ks::shell::Result<void> close() override;
    ks::shell::Result<std::string> url() const override;

    // What the window was built from.
    const ks::shell::WindowSpec& spec() const noexcept { return spec_; }

    // The URLs asked for through navigate(), in order (recorded also when the navigation
    // handler would refuse them: the handler is the page's business, see simulate_navigation).
    std::vector<std::string> navigations() const;
    // The window requests in order: "unminimize", "show", "focus", "close".
    std::vector<std::string> requests() const;

    // The page the window shows; set by the first page, by navigate() and by an allowed
    // simulate_navigation().
    void set_current_url(std::string url);

    // Makes navigate() (or every window request) fail with this error until cleared.
    void fail_navigation(std::optional<ks::shell::Error> error);
    void fail_requests(std::optional<ks::shell::Error> error);

    // The page asks for a main-frame navigation: runs the navigation handler on the GTK thread
    // (no handler: allowed); an allowed navigation becomes the current URL. Returns the answer.
    bool simulate_navigation(std::string url);
    // The same for a navigation the engine describes (frame, the person's action).
    bool simulate_navigation(ks::shell::NavigationRequest request);
    // The person asks the page for a new window (window.open or a link with a new-window target).
    void simulate_new_window(std::string url);
    void simulate_page_load(std::string url, ks::shell::PageLoadPhase phase);
    // The person presses a mouse button or a key in the window.
    void simulate_press(const ks::shell::Press& press = {});
    // A download event; returns the handler's answer (no handler: true) and leaves the event
    // as the handler changed it.
    bool simulate_download(ks::shell::DownloadEvent& event);

    // The page on the current URL calls a command through the bridge, in the top frame.
    // The real bridge's origin rules apply: a window without the command bridge, or a page
    // not on the app-page origin, gets no answer from the table but the error
    // "commands are not available here". The future yields the reply JSON
    // ({"ok":true,"value":...} or {"ok":false,"error":...}).
    std::future<nlohmann::json> invoke(std::string command, nlohmann::json args = nlohmann::json::object());
    // The same, waiting for the reply up to the timeout; throws std::runtime_error on timeout.
    nlohmann::json invoke_wait(std::string command, nlohmann::json args = nlohmann::json::object(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, yielding the reply exactly as the page receives it (members in their order).
    std::string invoke_text(std::string command, nlohmann::json args = nlohmann::json::object(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The user closes the window (same as close()).
    void user_close();

protected:
    std::shared_ptr<ks::shell::App> owner() const override;

private:
    friend class FakeApp;
    void call_bridge(std::string command, nlohmann::json args, ks::shell::Reply reply);
    std::weak_ptr<FakeApp> app_;
    ks::shell::WindowSpec spec_;
    mutable std::mutex mutex_;
    bool alive_ = true;
    std::string current_url_;
    std::vector<std::string> navigations_;
    std::vector<std::string> requests_;
    std::optional<ks::shell::Error> navigation_error_;
    std::optional<ks::shell::Error> request_error_;
};

class FakeApp : public ks::shell::App {
public:
    // Use create(): the app needs to be owned by a shared pointer.
    static std::shared_ptr<FakeApp> create(ks::shell::ShellConfig config = {});
    ~FakeApp() override;

    // ks::shell::App
    ks::shell::WindowHandle window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    ks::shell::Result<ks::shell::WindowHandle> build_window(ks::shell::WindowSpec spec) override;
    ks::shell::Result<void> set_menu(ks::shell::Menu menu) override;
    void on_menu_event(ks::shell::MenuEventHandler handler) override;
    void quit() override;
    ks::shell::Result<void> post(std::function<void()> work) override;
    bool on_main_thread() const noexcept override;
    ks::shell::Result<void> show_message(ks::shell::MessageBox box) override;
    void pick_folder(ks::shell::FolderPicker picker,
                     std::function<void(ks::shell::Result<std::optional<std::filesystem::path>>)> done) override;
    ks::shell::Result<std::filesystem::path> data_dir() const override;
    ks::shell::Result<std::filesystem::path> downloads_dir() const override;
    ks::shell::Result<std::filesystem::path> resource_dir() const override;
    ks::shell::Result<void> open_url(const std::string& url) override;
    ks::async::Runtime& runtime() const override;
    ks::async::BlockingPool& blocking_pool() const override;

    // --- GTK thread ---
    // Runs `work` on the fake GTK thread and waits for it (inline when called from it).
    void run_on_main(std::function<void()> work);
    // Waits until everything queued on the fake GTK thread so far has run.
    void drain();
    // Runs the config's setup hook on the GTK thread as the shell does (no hook: success).
    ks::shell::Result<void> run_setup();
    // Ends the fake GTK thread as the shell's event loop ends: post() fails from then on and
    // what was queued is dropped. Call run_on_main, drain and the simulate_* calls no more.
    void end_event_loop();
    // The run events a test hands to a callback are its own business; the fake only notes quit.
    bool quit_requested() const;

    // --- windows ---
    // The open window of that label as a FakeWindow, or null.
    std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;
    // Every spec build_window was given (successful or not), in order.
    std::vector<ks::shell::WindowSpec> built_windows() const;
    // The next build_window fails with this error.
    void fail_next_build(ks::shell::Error error);

    // --- cookies: one store shared by all windows, as the web context's ---
    // Every cookie in the store, in the order they were stored.
    std::vector<ks::shell::Cookie> cookies() const;
    // Puts a cookie into the store (as the web view would from a Set-Cookie); replaces the one
    // of the same name, domain and path, keeping its place.
    void put_cookie(ks::shell::Cookie cookie);
    // Puts the record in exactly as given, as a store would report it that keeps a Max-Age or
    // reports no expiry at all; replaces as put_cookie does.
    void put_cookie_as_reported(ks::shell::Cookie cookie);
    void clear_cookies();
    // Makes cookie reads, or sets and deletes, fail with the error until cleared.
    void fail_cookie_reads(std::optional<ks::shell::Error> error);
    void fail_cookie_writes(std::optional<ks::shell::Error> error);
    // Makes sets report success but keep nothing (a web view that drops the cookie).
    void drop_cookie_sets(bool drop);

    // --- menu ---
    std::optional<ks::shell::Menu> menu() const;
    // set_menu fails with this error until cleared.
    void fail_set_menu(std::optional<ks::shell::Error> error);
    // The user chooses a custom item: runs the menu handler on the GTK thread and waits.
    void choose_menu_item(std::string id);

    // --- dialogs ---
    std::vector<ks::shell::MessageBox> messages() const;
    std::vector<ks::shell::FolderPicker> folder_pickers() const;
    // Answers of the folder picker, used one per pick_folder in order; without a queued
    // answer the user cancels (nothing chosen).
    void queue_folder_answer(ks::shell::Result<std::optional<std::filesystem::path>> answer);
    // Holds folder pickers open: pick_folder answers only on release_folder_pickers().
    void hold_folder_pickers(bool hold);
    void release_folder_pickers();

    // --- paths and links ---
    void set_data_dir(ks::shell::Result<std::filesystem::path> dir);
    void set_downloads_dir(ks::shell::Result<std::filesystem::path> dir);
    void set_resource_dir(ks::shell::Result<std::filesystem::path> dir);
    std::vector<std::string> opened_urls() const;
    void fail_open_url(std::optional<ks::shell::Error> error);

    const ks::shell::ShellConfig& config() const noexcept { return config_; }

protected:
    // The one store behind every window's cookie methods.
    void list_cookies(const std::string& url,
                      std::function<void(ks::shell::Result<std::vector<ks::shell::Cookie>>)> done) override;
    void keep_cookie(const ks::shell::Cookie& cookie, std::function<void(ks::shell::Result<void>)> done) override;
    void remove_cookie(const ks::shell::Cookie& cookie, std::function<void(ks::shell::Result<void>)> done) override;

private:
    explicit FakeApp(ks::shell::ShellConfig config);
    friend class FakeWindow;
    void remove_window(const std::string& label);
    std::vector<ks::shell::Cookie> cookies_for(const std::string& url) const;

    ks::shell::ShellConfig config_;

    // Fake GTK thread.
    boost::asio::io_context main_;
    std::thread main_thread_;
    std::thread::id main_id_;

    // Owned through pointers so that a destructor running on one of their own threads (the
    // last handle dropped by a task) can let them go instead of waiting for itself.
    std::unique_ptr<ks::async::Runtime> runtime_;
    std::unique_ptr<ks::async::BlockingPool> pool_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::vector<ks::shell::WindowSpec> built_;
    std::optional<ks::shell::Error> next_build_error_;
    std::vector<ks::shell::Cookie> cookies_;
    std::optional<ks::shell::Error> cookie_read_error_;
    std::optional<ks::shell::Error> cookie_write_error_;
    bool drop_cookie_sets_ = false;
    std::optional<ks::shell::Menu> menu_;
    std::optional<ks::shell::Error> menu_error_;
    ks::shell::MenuEventHandler menu_handler_;
    bool quit_ = false;
    std::vector<ks::shell::MessageBox> messages_;
    std::vector<ks::shell::FolderPicker> pickers_;
    std::deque<ks::shell::Result<std::optional<std::filesystem::path>>> folder_answers_;
    bool hold_pickers_ = false;
    std::vector<std::function<void()>> held_pickers_;
    ks::shell::Result<std::filesystem::path> data_dir_;
    ks::shell::Result<std::filesystem::path> downloads_dir_;
    ks::shell::Result<std::filesystem::path> resource_dir_;
    std::vector<std::string> opened_;
    std::optional<ks::shell::Error> open_error_;
};

} // namespace ks::test
