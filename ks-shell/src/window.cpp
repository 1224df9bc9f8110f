#include <ks/shell/window.hpp>

#include <ks/shell/app.hpp>

namespace ks::shell {

std::string_view page_load_phase_name(PageLoadPhase phase) noexcept {
    switch (phase) {
    case PageLoadPhase::Started: return "started";
    case PageLoadPhase::Committed: return "committed";
    case PageLoadPhase::Finished: break;
    }
    return "finished";
}

Result<void> Window::carry(std::function<void(App& app)> job) {
    if (!alive()) return window_gone();
    auto app = owner();
    if (!app) return window_gone();
    // The job holds the application, so the store it reaches outlives the job.
    return app->post([app, job = std::move(job)] { job(*app); });
}

// The store is the application's (one for every window); the window only carries the call
// there, and `done` hears why when it cannot.

void Window::get_cookies(std::string url, std::function<void(Result<std::vector<Cookie>>)> done) {
    auto posted = carry([url = std::move(url), done](App& app) { app.list_cookies(url, done); });
    if (!posted) done(posted.error());
}

void Window::set_cookie(Cookie cookie, std::function<void(Result<void>)> done) {
    auto posted = carry([cookie = std::move(cookie), done](App& app) { app.keep_cookie(cookie, done); });
    if (!posted) done(posted.error());
}

void Window::delete_cookie(Cookie cookie, std::function<void(Result<void>)> done) {
    auto posted = carry([cookie = std::move(cookie), done](App& app) { app.remove_cookie(cookie, done); });
    if (!posted) done(posted.error());
}

} // namespace ks::shell
