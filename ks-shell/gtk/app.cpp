// The application: build, event loop, windows registry, posting to the GTK thread, paths.
#include "internal.hpp"

#include <ks/base/files.hpp>
#include <ks/base/log.hpp>

#include <ks/base/url.hpp>

#include <cstdio>
#include <unistd.h>

namespace ks::shell::gtk {

std::string error_text(const GErrorPtr& error, const char* fallback) {
    if (!error || !error->message) return fallback;
    return error->message;
}

void report_handler_failure(const char* what) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            KS_ERROR("ks_shell", "a handler called from GTK failed", {"handler", what}, {"err", e.what()});
        } catch (...) {
            KS_ERROR("ks_shell", "a handler called from GTK failed", {"handler", what});
        }
    } catch (...) {
        // The log itself failed; nothing is left to tell.
    }
}

namespace {

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    from_c("posted job", [&] { (*work)(); });
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

GtkShellApp::GtkShellApp(ShellConfig config) : App(config.identifier), config_(std::move(config)) {}

GtkShellApp::~GtkShellApp() {
    // GTK objects are released on the GTK thread only; elsewhere the process is ending.
    if (!on_main_thread()) {
        (void)context_.release();
        (void)gapp_.release();
    }
    // A worker cannot wait for itself: the runtime is then stopped and left to its threads.
    if (runtime_ && runtime_->on_worker()) {
        runtime_->stop();
        (void)runtime_.release();
    }
    if (pool_) {
        pool_->stop();
        (void)pool_.release(); // a blocking call may never return; nothing waits for it
    }
}

AppHandle GtkShellApp::handle() const {
    return std::const_pointer_cast<App>(shared_from_this());
}

Result<void> GtkShellApp::build() {
    main_thread_ = std::this_thread::get_id();
    // A dock groups windows with their launcher by the desktop entry's StartupWMClass, the
    // identifier: the program name is the X11 instance name and the Wayland app id, the
    // program class (set after GTK's own defaults) the X11 class name.
    if (!config_.identifier.empty()) g_set_prgname(config_.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
    if (!config_.identifier.empty()) gdk_set_program_class(config_.identifier.c_str());
    for (auto& step : config_.build_steps) {
        if (!step) continue;
        auto r = step();
        if (!r) return r.error();
    }
    // Its proxy connects the session bus beside the web context's start; the application
    // registers on that connection when it runs, and the portal's answer is applied from the
    // event loop either way.
    follow_colour_scheme();

    unsigned threads = config_.runtime_threads;
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    runtime_ = std::make_unique<ks::async::Runtime>(threads); // its workers start with the first page

    const char* id = g_application_id_is_valid(config_.identifier.c_str()) ? config_.identifier.c_str() : nullptr;
    gapp_.reset(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));

    if (config_.ephemeral_web_data) {
        context_.reset(webkit_web_context_new_ephemeral());
    } else {
        auto data = data_dir();
        if (!data) return data.error();
        std::string base = (*data / "webview").string();
        std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / identifier() / "webview").string();
        GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
        cookie_storage_ = base + "/cookies.sqlite";
    }
    register_app_scheme(*this, context_.get());
    apply_locale_languages(context_.get());
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
    return {};
}

void GtkShellApp::start_beside_first_page() {
    if (started_) return;
    started_ = true;
    // In the same turn of the GTK thread as the first page's ask, so before anything can reach
    // a cookie: the engine acts on the ask only from the event loop, and no task runs yet.
    if (!cookie_storage_.empty())
        webkit_cookie_manager_set_persistent_storage(cookie_manager(), cookie_storage_.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Before any window is realized, so every window shows it from the start.
    if (!config_.icon_png.empty()) {
        auto icon = set_default_icon(config_.icon_png);
        if (!icon) KS_WARN("ks_shell", "the default window icon did not load", {"err", icon.error().message()});
    }
    // The tasks setup spawned have waited for this; the API's and the loopback's sockets
    // listen already and keep what arrives meanwhile in their backlogs.
    runtime_->start();
}

ks::async::BlockingPool& GtkShellApp::blocking_pool() const {
    // Made at the first blocking call: nothing at start-up waits on it.
    std::call_once(pool_made_, [this] { pool_ = std::make_unique<ks::async::BlockingPool>(4); });
    return *pool_;
}

WebKitCookieManager* GtkShellApp::cookie_manager() const {
    return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context_.get()));
}

void GtkShellApp::activate() {
    if (activated_) return;
    activated_ = true;
    if (config_.setup) {
        Result<void> r = Error("the setup hook failed");
        try {
            r = config_.setup(handle());
        } catch (const std::exception& e) {
            r = Error::of(e.what());
        } catch (...) {
            // r keeps "the setup hook failed".
        }
        if (!r) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         r.error().message().c_str());
            std::fflush(stderr);
            std::fflush(stdout);
            _exit(1);
        }
    }
    start_beside_first_page(); // when setup built no window
    if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::Ready, 0});
}

int GtkShellApp::run(RunEventCallback on_run_event) {
    on_run_event_ = std::move(on_run_event);
    g_signal_connect(gapp_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         from_c("activate", [&] { static_cast<GtkShellApp*>(self)->activate(); });
                     }),
                     this);
    int status = g_application_run(G_APPLICATION(gapp_.get()), 0, nullptr);
    loop_ended_ = true;
    if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::Exit, status});
    // The tasks end with the application: the process's own teardown must not meet workers
    // that still log or touch shared state. A blocking call may wait for the GTK thread that
    // no longer answers, so the pool is stopped without waiting for it.
    runtime_->stop();
    runtime_->join();
    if (pool_) pool_->stop(); // made by a task, and the tasks have ended
    return status;
}

Result<void> GtkShellApp::post(std::function<void()> work) {
    if (loop_ended_) return Error("the event loop has ended");
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
    return {};
}

bool GtkShellApp::on_main_thread() const noexcept {
    return std::this_thread::get_id() == main_thread_;
}

void GtkShellApp::quit() {
    if (on_main_thread()) {
        g_application_quit(G_APPLICATION(gapp_.get()));
        return;
    }
    (void)post([this] { g_application_quit(G_APPLICATION(gapp_.get())); }); // fails only once the loop has ended
}

WindowHandle GtkShellApp::window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

std::vector<std::string> GtkShellApp::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

Result<WindowHandle> GtkShellApp::build_window(WindowSpec spec) {
    if (!on_main_thread()) return Error("windows are built on the GTK thread");
    if (!context_) return Error("the application is not built");
    if (window(spec.label)) return Error::of("a window labelled \"" + spec.label + "\" exists already");
    if (!ks::url::Url::parse(spec.url)) return Error::of("the URL does not parse: " + spec.url);
    auto self = std::static_pointer_cast<GtkShellApp>(std::const_pointer_cast<App>(shared_from_this()));
    auto w = std::make_shared<GtkShellWindow>(self, std::move(spec));
    auto created = w->create(context_.get());
    if (!created) return created.error();
    {
        std::lock_guard lock(windows_mutex_);
        windows_[w->label()] = w;
    }
    return WindowHandle(w);
}

void GtkShellApp::forget_window(const std::string& label, const GtkShellWindow* which) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == which) windows_.erase(it);
}

Result<void> GtkShellApp::set_menu(Menu menu) {
    if (!on_main_thread()) return Error("the menu is set on the GTK thread");
    std::weak_ptr<App> weak = shared_from_this();
    auto installed = install_menu(gapp_.get(), menu, menu_actions_, [weak](std::string id) {
        if (auto app = weak.lock()) static_cast<GtkShellApp&>(*app).menu_item_chosen(id);
    });
    if (!installed) return installed.error();
    menu_actions_ = std::move(*installed);
    return {};
}

void GtkShellApp::on_menu_event(MenuEventHandler handler) {
    std::lock_guard lock(menu_mutex_);
    menu_handler_ = std::move(handler);
}

void GtkShellApp::menu_item_chosen(const std::string& id) {
    MenuEventHandler handler;
    {
        std::lock_guard lock(menu_mutex_);
        handler = menu_handler_;
    }
    if (handler) handler(handle(), MenuEvent{id});
}

Result<void> GtkShellApp::show_message(MessageBox box) {
    return post([box = std::move(box)] { show_message_dialog(box); });
}

void GtkShellApp::pick_folder(FolderPicker picker,
                              std::function<void(Result<std::optional<std::filesystem::path>>)> done) {
    auto posted = post([picker = std::move(picker), done] { show_folder_picker(picker, done); });
    if (!posted) done(posted.error());
}

Result<std::filesystem::path> GtkShellApp::data_dir() const {
    // The same rule as the host mode's, which must find the folder without a shell.
    auto folder = ks::files::data_folder(identifier());
    if (!folder) return Error::of(folder.error().message());
    return *folder;
}

Result<std::filesystem::path> GtkShellApp::downloads_dir() const {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return std::filesystem::path(dir);
    // Without a user-dirs configuration the XDG default applies.
    const char* home = g_get_home_dir();
    if (!home || !*home) return Error("no Downloads folder");
    return std::filesystem::path(home) / "Downloads";
}

Result<std::filesystem::path> GtkShellApp::resource_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::of("the program's own path is unknown: " + ec.message());
    // <prefix>/bin/kestrune keeps its resources in <prefix>/share/<identifier>; in the build
    // tree that is the build's own share folder.
    return exe.parent_path().parent_path() / "share" / identifier();
}

Result<void> GtkShellApp::open_url(const std::string& url) {
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
        return Error::of(error_text(error, "the system has no handler for the link"));
    return {};
}

Result<std::shared_ptr<BuiltApp>> build(ShellConfig config) {
    auto app = std::make_shared<GtkShellApp>(std::move(config));
    auto built = app->build();
    if (!built) return built.error();
    return std::shared_ptr<BuiltApp>(app);
}

int run(const std::shared_ptr<BuiltApp>& app, RunEventCallback on_run_event) {
    return std::static_pointer_cast<GtkShellApp>(app)->run(std::move(on_run_event));
}

} // namespace ks::shell::gtk
