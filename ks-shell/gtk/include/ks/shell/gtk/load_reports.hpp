#pragma once
// The main frame's loads as the web engine signals them, reported as the window's page-load
// handler promises: per load one start (again at each redirect), one commit and one finish,
// each with that load's own URL. A load that ends because the window went on to another page
// did not finish: it reports no finish.
//
// The engine's signals do not come in one fixed order: the main resource of a load may be
// announced before the load starts, or even before the previous load ends, and a load's URL is
// known only from its main resource, a redirect, its commit or its failure. All calls on the
// GTK thread.
#include <ks/shell/window.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace ks::shell::gtk {

// How long a finish held for the window's next page waits for that page's load to start. The
// engine starts it a few milliseconds after it ends the page it leaves; a busy machine may take
// many times that. A finish whose next page does not start within it stands.
inline constexpr std::chrono::milliseconds finish_hold_span{1000};

class LoadReports {
public:
    using Report = std::function<void(const std::string& url, PageLoadPhase phase)>;
    // Asks for hold_lapsed(hold) once finish_hold_span has passed.
    using Hold = std::function<void(std::uint64_t hold)>;

    explicit LoadReports(Report report, Hold hold = {}) : report_(std::move(report)), hold_(std::move(hold)) {}

    // A main-frame load started. A main resource announced before it is this load's.
    void started();
    // The web view's main resource started with `url`: the current load's, or the next load's
    // when the current one already has its URL.
    void main_resource(const std::string& url);
    // The load was redirected to `url`, which starts loading in its place.
    void redirected(const std::string& url);
    // The load's page replaced the one before; `url` names it when nothing else did.
    void committed(const std::string& url);
    // The load failed before it committed, at `url`.
    void failed(const std::string& url);
    // The current load will show nothing: another load cancelled it, or the navigation handler
    // refused where it was redirected.
    void dropped() noexcept { dropped_ = true; }
    // The load ended, loaded or failed.
    void finished();

    // The navigation handler let the window or one of its frames go to `url`; the engine does
    // not say which.
    void navigation_allowed(const std::string& url);
    // A resource other than the main one started loading at `url`: a frame's page among them.
    void resource_started(const std::string& url);
    // Such a resource was redirected to `url`: a frame's page whose address answered a redirect,
    // which starts no resource of its own.
    void resource_redirected(const std::string& url);
    // The window's address changed within its page (a fragment, the history API).
    void address_changed(const std::string& url);
    // The span of the hold asked for has passed: without a next page's start since, the
    // finish held stands.
    void hold_lapsed(std::uint64_t hold);

private:
    void start(const std::string& url, bool again);
    // A navigation allowed after the commit went where `url` names without leaving the page.
    void stayed(const std::string& url);

    Report report_;
    Hold hold_;
    bool in_load_ = false;
    bool start_reported_ = true; // nothing to report before the first load starts
    bool commit_reported_ = false;
    bool dropped_ = false;
    std::string url_;
    // The URL of a main resource announced before the load it belongs to started.
    std::optional<std::string> next_url_;
    // Navigations allowed since the commit that have gone nowhere yet, without their fragments.
    // When the engine ends a page's load for a new page of the window, it signals the end after
    // the new page's navigation and before its start; a frame's navigation starts the frame's
    // resource first (or redirects one), and one within the page changes the address.
    std::deque<std::string> undecided_;
    bool finish_held_ = false; // the load ended while one of those was still undecided
    std::uint64_t holds_ = 0;  // the holds asked for, the current one last
};

} // namespace ks::shell::gtk
