#include <ks/shell/gtk/load_reports.hpp>

#include <utility>

namespace ks::shell::gtk {

void LoadReports::started() {
    in_load_ = true;
    start_reported_ = false;
    commit_reported_ = false;
    dropped_ = false;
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
    if (!in_load_ || std::exchange(commit_reported_, true) || dropped_ || url_.empty()) return;
    report_(url_, PageLoadPhase::Committed);
}

void LoadReports::failed(const std::string& url) {
    start(url, false);
}

void LoadReports::finished() {
    if (!std::exchange(in_load_, false) || !start_reported_ || dropped_ || url_.empty()) return;
    report_(url_, PageLoadPhase::Finished);
}

void LoadReports::start(const std::string& url, bool again) {
    if (start_reported_ && !again) return;
    url_ = url;
    start_reported_ = true;
    report_(url, PageLoadPhase::Started);
}

} // namespace ks::shell::gtk
