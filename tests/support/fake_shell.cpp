/*
 * Stands in for the shell: FakeApp plays the application, FakeWindow its windows, and both record
 * what the code under test asks of them while tests inject failures. FakeApp runs its own event
 * loop, main_, on a dedicated thread. The simulate_* calls, run_on_main and menu choices carry
 * callbacks onto it and block until they finish; bridge commands are posted there and answered
 * through promises. Each object guards its state with its own mutex_, and a window holds only a
 * weak pointer to its app, telling it when it closes. A cookie store fills in attributes the way a
 * web view reports them and matches cookies by a simplified domain and path rule.
 */
#include "fake_shell.hpp"

#include <ks/base/url.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ks::test {

using ks::shell::Cookie;
using ks::shell::Error;
using ks::shell::Result;

namespace {

// Lower-cases the host so matching against it ignores case; an unparsable URL gives an empty host.
std::string host_of(const std::string& text) {
    auto parsed = ks::url::Url::parse(text);
    if (!parsed) return {};
    std::string host(parsed->host());
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

// Both an unparsable URL and an empty path give "/", which the default cookie path "/" always
// prefixes.
std::string path_of(const std::string& text) {
    auto parsed = ks::url::Url::parse(text);
    if (!parsed) return "/";
    std::string path(parsed->path());
    return path.empty() ? "/" : path;
}

// Identity of a cookie in the store: name, domain (missing as empty) and path (missing as "/").
// Value and the other attributes are ignored, so a second put with the same identity replaces the
// first.
bool same_cookie(const Cookie& a, const Cookie& b) {
    return a.name == b.name && a.domain.value_or("") == b.domain.value_or("") &&
           a.path.value_or("/") == b.path.value_or("/");
}

// A cookie as the store reports it: every attribute filled in the way the web view does.
Cookie as_stored(Cookie c) {
    // A relative max_age becomes an absolute expiry, whole seconds from now: max_age 3600 set at
    // time T becomes expires T+3600s with max_age cleared. A cookie with neither becomes
    // SessionOnly.
    if (!c.path) c.path = "/";
    if (!c.secure) c.secure = false;
    if (!c.http_only) c.http_only = false;
    if (!c.same_site) c.same_site = ks::shell::SameSite::Lax;
    if (c.max_age) {
        c.expires = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + *c.max_age;
        c.max_age.reset();
    }
    if (!c.expires) c.expires = ks::shell::SessionOnly{};
    return c;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(std::weak_ptr<FakeApp> app, ks::shell::WindowSpec spec)
    : app_(std::move(app)), spec_(std::move(spec)), current_url_(spec_.url) {}

const std::string& FakeWindow::label() const noexcept {
    return spec_.label;
}

bool FakeWindow::alive() const noexcept {
    std::lock_guard lock(mutex_);
    return alive_;
}

// Checks run in a fixed order: a closed window reports window_gone, then an injected error, then
// an unparsable URL. Only a navigation that passes all three is recorded and becomes the current
// URL.
Result<void> FakeWindow::navigate(std::string url) {
    std::lock_guard lock(mutex_);
    if (!alive_) return ks::shell::window_gone();
    if (navigation_error_) return *navigation_error_;
    if (!ks::url::Url::parse(url)) return Error::of("the URL does not parse: " + url);
    navigations_.push_back(url);
    current_url_ = std::move(url);
    return {};
}

// Each generated method checks for a closed window, then an injected request error, and on success
// records its own name, for example "focus", in requests_.
#define KS_FAKE_REQUEST(name)                                                                                          \
    Result<void> FakeWindow::name() {                                                                                  \
        std::lock_guard lock(mutex_);                                                                                  \
        if (!alive_) return ks::shell::window_gone();                                                                  \
        if (request_error_) return *request_error_;                                                                    \
        requests_.push_back(#name);                                                                                    \
        return {};                                                                                                     \
    }
KS_FAKE_REQUEST(unminimize)
KS_FAKE_REQUEST(show)
KS_FAKE_REQUEST(focus)
#undef KS_FAKE_REQUEST

Result<void> FakeWindow::close() {
    {
        // The window's lock is released before the app is told, so the app's mutex is never taken
        // while this one is held.
        std::lock_guard lock(mutex_);
        if (!alive_) return ks::shell::window_gone();
        requests_.push_back("close");
        alive_ = false;
    }
    // If the app is already gone the window still counts as closed.
    if (auto app = app_.lock()) app->remove_window(spec_.label);
    return {};
}

// A second close reports window_gone; a person closing the window has no one to report it to, so
// the result is dropped.
void FakeWindow::user_close() {
    (void)close();
}

Result<std::string> FakeWindow::url() const {
    std::lock_guard lock(mutex_);
    if (!alive_) return ks::shell::window_gone();
    return current_url_;
}

std::shared_ptr<ks::shell::App> FakeWindow::owner() const {
    return app_.lock();
}

std::vector<std::string> FakeWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

std::vector<std::string> FakeWindow::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeWindow::set_current_url(std::string url) {
    std::lock_guard lock(mutex_);
    current_url_ = std::move(url);
}

void FakeWindow::fail_navigation(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    navigation_error_ = std::move(error);
}

void FakeWindow::fail_requests(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    request_error_ = std::move(error);
}

bool FakeWindow::simulate_navigation(std::string url) {
    return simulate_navigation(ks::shell::NavigationRequest{std::move(url), true, false});
}

bool FakeWindow::simulate_navigation(ks::shell::NavigationRequest request) {
    // The app must still exist, since the callbacks run on its loop; every simulate_* throws
    // otherwise.
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    bool allowed = true;
    // Capturing by reference is sound because run_on_main blocks until the callback has run. With
    // no handler the navigation is allowed.
    app->run_on_main([&] {
        if (spec_.on_navigation) allowed = spec_.on_navigation(request);
    });
    // The current URL changes only for an allowed navigation whose main_frame is not false.
    if (allowed && request.main_frame != false) set_current_url(request.url);
    return allowed;
}

void FakeWindow::simulate_new_window(std::string url) {
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    app->run_on_main([&] {
        if (spec_.on_new_window) spec_.on_new_window(ks::shell::NewWindowRequest{url, true});
    });
}

void FakeWindow::simulate_page_load(std::string url, ks::shell::PageLoadPhase phase) {
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    app->run_on_main([&] {
        if (spec_.on_page_load) spec_.on_page_load(url, phase);
    });
}

void FakeWindow::simulate_press(const ks::shell::Press& press) {
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    app->run_on_main([&] {
        if (spec_.on_press) spec_.on_press(press);
    });
}

// The event is passed by reference so the handler can change it; with no handler the answer is
// true.
bool FakeWindow::simulate_download(ks::shell::DownloadEvent& event) {
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    bool answer = true;
    app->run_on_main([&] {
        if (spec_.on_download) answer = spec_.on_download(event);
    });
    return answer;
}

std::future<nlohmann::json> FakeWindow::invoke(std::string command, nlohmann::json args) {
    // The promise is shared because the Reply and the posted work hold copies of the callback; the
    // future becomes ready when the command replies.
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto future = promise->get_future();
    call_bridge(std::move(command), std::move(args),
                ks::shell::Reply([promise](std::string text) { promise->set_value(nlohmann::json::parse(text)); }));
    return future;
}

// Same path as invoke, but hands back the reply text unparsed and throws if no reply comes within
// the timeout.
std::string FakeWindow::invoke_text(std::string command, nlohmann::json args, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    call_bridge(std::move(command), std::move(args),
                ks::shell::Reply([promise](std::string text) { promise->set_value(std::move(text)); }));
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("the command did not answer in time");
    return future.get();
}

void FakeWindow::call_bridge(std::string command, nlohmann::json args, ks::shell::Reply reply) {
    auto app = app_.lock();
    if (!app) throw std::logic_error("the fake app is gone");
    // Snapshot of the current URL under the lock, so the check below sees one consistent value.
    std::string page;
    {
        std::lock_guard lock(mutex_);
        page = current_url_;
    }
    // Commands reach the dispatcher only when the window's spec enables the bridge and the current
    // page is an app URL; otherwise the reply fails at once on the calling thread.
    if (!spec_.command_bridge || !ks::shell::is_app_url(page)) {
        reply.fail("commands are not available here");
        return;
    }
    nlohmann::json message = {{"command", command}, {"args", std::move(args)}};
    // Dispatch runs on the main loop; the captured app pointer keeps the app alive until it has
    // run.
    auto posted = app->post([app, label = spec_.label, text = message.dump(), reply]() {
        app->config_.commands.dispatch(app, label, text, reply);
    });
    // When the loop has ended the work is never queued, so the reply fails with the post error
    // instead of hanging.
    if (!posted) reply.fail(posted.error().message());
}

nlohmann::json FakeWindow::invoke_wait(std::string command, nlohmann::json args, std::chrono::milliseconds timeout) {
    auto future = invoke(std::move(command), std::move(args));
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("the command did not answer in time");
    return future.get();
}

// ---------------------------------------------------------------------------------------------
// FakeApp

std::shared_ptr<FakeApp> FakeApp::create(ks::shell::ShellConfig config) {
    // The app must be owned by a shared_ptr, since build_window and others call shared_from_this.
    return std::shared_ptr<FakeApp>(new FakeApp(std::move(config)));
}

// An empty identifier is replaced by a fixed test one, and the three folders start as errors until
// a test sets them.
FakeApp::FakeApp(ks::shell::ShellConfig config)
    : App(config.identifier.empty() ? "org.kestrune.test" : config.identifier), config_(std::move(config)),
      data_dir_(Error{"no data folder"}), downloads_dir_(Error{"no Downloads folder"}),
      resource_dir_(Error{"no resource folder"}) {
    // The new thread reports its id through the promise, and the constructor waits for it, so
    // main_id_ is set before anyone calls on_main_thread. Capturing the promise by reference is
    // sound because the thread touches it only before that wait returns.
    std::promise<std::thread::id> id;
    auto id_future = id.get_future();
    main_thread_ = std::thread([this, &id] {
        // The work guard keeps main_ running while it is idle, until main_.stop().
        auto guard = boost::asio::make_work_guard(main_);
        id.set_value(std::this_thread::get_id());
        main_.run();
    });
    main_id_ = id_future.get();
    runtime_ = std::make_unique<ks::async::Runtime>(2);
    pool_ = std::make_unique<ks::async::BlockingPool>(2);
    runtime_->start();
}

// The last owner may drop the app on one of its own threads; joining that thread from itself
// cannot work, so the runtime or pool is released without being joined and the main thread is
// detached in that case.
FakeApp::~FakeApp() {
    runtime_->stop();
    if (runtime_->on_worker())
        (void)runtime_.release();
    else
        runtime_->join();
    pool_->stop();
    if (pool_->executor().running_in_this_thread())
        (void)pool_.release();
    else
        pool_->join();
    main_.stop();
    if (main_thread_.joinable()) {
        if (std::this_thread::get_id() == main_id_)
            main_thread_.detach();
        else
            main_thread_.join();
    }
}

ks::shell::WindowHandle FakeApp::window(std::string_view label) const {
    return fake_window(label);
}

// Linear search by label; no match gives nullptr.
std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::string> FakeApp::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : windows_) labels.push_back(w->label());
    return labels;
}

// The spec is recorded before any check, so failed builds show up in built_windows too. An
// injected error is used for one build only; then a duplicate label and an unparsable URL are
// refused.
Result<ks::shell::WindowHandle> FakeApp::build_window(ks::shell::WindowSpec spec) {
    std::lock_guard lock(mutex_);
    built_.push_back(spec);
    if (next_build_error_) {
        auto e = std::move(*next_build_error_);
        next_build_error_.reset();
        return e;
    }
    for (const auto& w : windows_)
        if (w->label() == spec.label) return Error::of("a window labelled \"" + spec.label + "\" exists already");
    if (!ks::url::Url::parse(spec.url)) return Error::of("the URL does not parse: " + spec.url);
    // The window gets a weak pointer back to the app, so app and window do not keep each other
    // alive.
    auto self = std::static_pointer_cast<FakeApp>(shared_from_this());
    auto w = std::make_shared<FakeWindow>(self, std::move(spec));
    windows_.push_back(w);
    return ks::shell::WindowHandle(w);
}

void FakeApp::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::vector<ks::shell::WindowSpec> FakeApp::built_windows() const {
    std::lock_guard lock(mutex_);
    return built_;
}

void FakeApp::fail_next_build(Error error) {
    std::lock_guard lock(mutex_);
    next_build_error_ = std::move(error);
}

Result<void> FakeApp::set_menu(ks::shell::Menu menu) {
    std::lock_guard lock(mutex_);
    if (menu_error_) return *menu_error_;
    menu_ = std::move(menu);
    return {};
}

void FakeApp::on_menu_event(ks::shell::MenuEventHandler handler) {
    std::lock_guard lock(mutex_);
    menu_handler_ = std::move(handler);
}

void FakeApp::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
}

bool FakeApp::quit_requested() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

Result<void> FakeApp::post(std::function<void()> work) {
    // Fails once the loop has stopped instead of queueing work that would never run.
    if (main_.stopped()) return Error{"the event loop has ended"};
    boost::asio::post(main_, std::move(work));
    return {};
}

bool FakeApp::on_main_thread() const noexcept {
    return std::this_thread::get_id() == main_id_;
}

// On the main thread the work runs inline, since waiting for our own loop would never return.
// Elsewhere it is posted and the caller blocks; an exception thrown by the work is rethrown here
// through the future.
void FakeApp::run_on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::post(main_, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

void FakeApp::drain() {
    // A blocking round trip through the main loop with empty work.
    run_on_main([] {});
}

void FakeApp::end_event_loop() {
    main_.stop();
    // Joining is skipped when called from the loop's own thread, which cannot join itself.
    if (main_thread_.joinable() && !on_main_thread()) main_thread_.join();
}

Result<void> FakeApp::run_setup() {
    Result<void> result;
    auto self = std::static_pointer_cast<App>(shared_from_this());
    // Setup runs on the main thread with the app as its App; without a setup the result stays
    // success.
    run_on_main([&] {
        if (config_.setup) result = config_.setup(self);
    });
    return result;
}

Result<void> FakeApp::show_message(ks::shell::MessageBox box) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(box));
    return {};
}

void FakeApp::pick_folder(ks::shell::FolderPicker picker,
                          std::function<void(Result<std::optional<std::filesystem::path>>)> done) {
    // Each request is recorded. Its answer is the front of the queued answers, or an empty
    // optional when none are queued.
    std::lock_guard lock(mutex_);
    pickers_.push_back(std::move(picker));
    Result<std::optional<std::filesystem::path>> answer = std::optional<std::filesystem::path>();
    if (!folder_answers_.empty()) {
        answer = std::move(folder_answers_.front());
        folder_answers_.pop_front();
    }
    // The answer reaches done through the main loop, as a real picker's would; if posting fails,
    // done gets the post error on the calling thread instead.
    auto answer_now = [this, done, answer]() {
        auto posted = post([done, answer] { done(answer); });
        if (!posted) done(posted.error());
    };
    // While pickers are held, answers wait in held_pickers_ until release_folder_pickers.
    if (hold_pickers_)
        held_pickers_.push_back(std::move(answer_now));
    else
        answer_now();
}

void FakeApp::queue_folder_answer(Result<std::optional<std::filesystem::path>> answer) {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(answer));
}

void FakeApp::hold_folder_pickers(bool hold) {
    std::lock_guard lock(mutex_);
    hold_pickers_ = hold;
}

void FakeApp::release_folder_pickers() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and run after it is released; pickers asked for meanwhile
        // wait for the next release.
        held.swap(held_pickers_);
    }
    for (auto& h : held) h();
}

std::vector<ks::shell::MessageBox> FakeApp::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<ks::shell::FolderPicker> FakeApp::folder_pickers() const {
    std::lock_guard lock(mutex_);
    return pickers_;
}

std::optional<ks::shell::Menu> FakeApp::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

void FakeApp::fail_set_menu(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    menu_error_ = std::move(error);
}

void FakeApp::choose_menu_item(std::string id) {
    ks::shell::MenuEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called on the main thread outside it.
        handler = menu_handler_;
    }
    auto self = std::static_pointer_cast<App>(shared_from_this());
    run_on_main([&] {
        if (handler) handler(self, ks::shell::MenuEvent{id});
    });
}

Result<std::filesystem::path> FakeApp::data_dir() const {
    std::lock_guard lock(mutex_);
    return data_dir_;
}
Result<std::filesystem::path> FakeApp::downloads_dir() const {
    std::lock_guard lock(mutex_);
    return downloads_dir_;
}
Result<std::filesystem::path> FakeApp::resource_dir() const {
    std::lock_guard lock(mutex_);
    return resource_dir_;
}
void FakeApp::set_data_dir(Result<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    data_dir_ = std::move(dir);
}
void FakeApp::set_downloads_dir(Result<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    downloads_dir_ = std::move(dir);
}
void FakeApp::set_resource_dir(Result<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
}

Result<void> FakeApp::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (open_error_) return *open_error_;
    opened_.push_back(url);
    return {};
}

std::vector<std::string> FakeApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void FakeApp::fail_open_url(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

ks::async::Runtime& FakeApp::runtime() const {
    return *runtime_;
}
ks::async::BlockingPool& FakeApp::blocking_pool() const {
    return *pool_;
}

std::vector<Cookie> FakeApp::cookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

void FakeApp::put_cookie(Cookie cookie) {
    // Normalized first, so the store holds what a web view would report; put_cookie_as_reported
    // skips that step.
    put_cookie_as_reported(as_stored(std::move(cookie)));
}

void FakeApp::clear_cookies() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

void FakeApp::put_cookie_as_reported(Cookie cookie) {
    std::lock_guard lock(mutex_);
    // A cookie with the same identity is replaced in place and keeps its position; otherwise it is
    // appended.
    for (auto& c : cookies_) {
        if (same_cookie(c, cookie)) {
            c = std::move(cookie);
            return;
        }
    }
    cookies_.push_back(std::move(cookie));
}

void FakeApp::fail_cookie_reads(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    cookie_read_error_ = std::move(error);
}

void FakeApp::fail_cookie_writes(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    cookie_write_error_ = std::move(error);
}

void FakeApp::drop_cookie_sets(bool drop) {
    std::lock_guard lock(mutex_);
    drop_cookie_sets_ = drop;
}

void FakeApp::list_cookies(const std::string& url, std::function<void(Result<std::vector<Cookie>>)> done) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        // Only the injected error is read here, because cookies_for takes the lock itself. done is
        // called synchronously on the calling thread.
        error = cookie_read_error_;
    }
    if (error)
        done(*error);
    else
        done(cookies_for(url));
}

void FakeApp::keep_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) {
    std::optional<Error> error;
    bool drop;
    {
        std::lock_guard lock(mutex_);
        error = cookie_write_error_;
        drop = drop_cookie_sets_;
    }
    // An injected write error wins over dropping; a dropped set still reports success while
    // storing nothing.
    if (error) {
        done(*error);
        return;
    }
    if (!drop) put_cookie(cookie);
    done(Result<void>());
}

void FakeApp::remove_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        error = cookie_write_error_;
        // Removes every stored cookie with the same identity; removing one that is not there still
        // succeeds.
        if (!error) std::erase_if(cookies_, [&](const Cookie& c) { return same_cookie(c, cookie); });
    }
    if (error)
        done(*error);
    else
        done(Result<void>());
}

// The store's matching, simplified: a host-only domain matches its host, a domain with a
// leading dot its subdomains too; the cookie's path must be a prefix of the URL's path.
std::vector<Cookie> FakeApp::cookies_for(const std::string& url) const {
    std::string host = host_of(url);
    std::string path = path_of(url);
    std::lock_guard lock(mutex_);
    std::vector<Cookie> out;
    for (const auto& c : cookies_) {
        std::string domain = c.domain.value_or("");
        bool domain_ok;
        // For ".example.com": host "example.com" matches through bare, "a.example.com" through the
        // suffix, and "badexample.com" does not, since the suffix keeps its dot.
        if (!domain.empty() && domain.front() == '.') {
            std::string bare = domain.substr(1);
            domain_ok = host == bare || (host.size() > domain.size() && host.ends_with(domain));
        } else {
            // A cookie with no domain matches any host. The host is lower-cased but the stored
            // domain is not, so a domain with capitals never matches.
            domain_ok = domain.empty() || host == domain;
        }
        std::string cpath = c.path.value_or("/");
        // A plain string prefix: cookie path "/api" matches "/api/x" and also "/apix". Expiry and
        // the secure flag are not checked.
        bool path_ok = path.starts_with(cpath);
        if (domain_ok && path_ok) out.push_back(c);
    }
    return out;
}

} // namespace ks::test
