#include <ks/shell/gtk/load_reports.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace ks::shell::gtk {

namespace {

// A page loads many frames; the oldest undecided navigations go first.
constexpr std::size_t undecided_cap = 64;

std::string without_fragment(const std::string& url) {
    return url.substr(0, url.find('#'));
}

// Where the engine signals nothing once it went: no resource is fetched.
bool fetched(const std::string& url) {
    return !url.starts_with("about:") && !url.starts_with("javascript:");
}

} // namespace

void LoadReports::started() {
    in_load_ = true;
    start_reported_ = false;
    commit_reported_ = false;
    dropped_ = false;
    // A load that ended while a navigation was undecided ended for this one.
    finish_held_ = false;
    undecided_.clear();
    url_.clear();
    if (auto next = std::exchange(next_url_, std::nullopt)) start(*next, false);
}

// The engine may announce the next load's main resource before the current load's end: its URL
// waits for its load's start, and the current load keeps its own URL.
void LoadReports::main_resource(const std::string& url) {
    if (in_load_ && !start_reported_)
        start(url, false);
    else
        next_url_ = url;
}

void LoadReports::redirected(const std::string& url) {
    start(url, true);
}

void LoadReports::committed(const std::string& url) {
    start(url, false);
    // Navigations allowed before the commit were this load's own, and its redirects.
    undecided_.clear();
    if (!in_load_ || std::exchange(commit_reported_, true) || dropped_ || url_.empty()) return;
    report_(url_, PageLoadPhase::Committed);
}

void LoadReports::failed(const std::string& url) {
    start(url, false);
}

void LoadReports::finished() {
    if (!std::exchange(in_load_, false) || !start_reported_ || dropped_ || url_.empty()) return;
    // The next page was announced: the window went on, and this load ended for it.
    if (next_url_) return;
    if (!undecided_.empty()) {
        finish_held_ = true;
        ++holds_;
        if (hold_) hold_(holds_);
        return;
    }
    report_(url_, PageLoadPhase::Finished);
}

void LoadReports::hold_lapsed(std::uint64_t hold) {
    if (!finish_held_ || hold != holds_) return;
    // The window went nowhere: what stayed undecided went to frames that told nothing more.
    finish_held_ = false;
    undecided_.clear();
    report_(url_, PageLoadPhase::Finished);
}

void LoadReports::navigation_allowed(const std::string& url) {
    if (!in_load_ || !commit_reported_ || !fetched(url)) return;
    undecided_.push_back(without_fragment(url));
    if (undecided_.size() > undecided_cap) undecided_.pop_front();
}

void LoadReports::resource_started(const std::string& url) {
    stayed(url);
}

void LoadReports::resource_redirected(const std::string& url) {
    stayed(url);
}

void LoadReports::address_changed(const std::string& url) {
    stayed(url);
}

void LoadReports::stayed(const std::string& url) {
    // Called for every resource of every page: most find nothing undecided.
    if (undecided_.empty()) return;
    const auto found = std::find(undecided_.begin(), undecided_.end(), without_fragment(url));
    if (found == undecided_.end()) return;
    undecided_.erase(found);
    if (finish_held_ && undecided_.empty()) {
        finish_held_ = false;
        report_(url_, PageLoadPhase::Finished);
    }
}

void LoadReports::start(const std::string& url, bool again) {
    if (start_reported_ && !again) return;
    url_ = url;
    start_reported_ = true;
    report_(url, PageLoadPhase::Started);
}

} // namespace ks::shell::gtk
