#pragma once
// Which URL a window reports when a main-frame load starts.
//
// At the start of a load the web view still reports the page before it (or nothing, for the
// first page), so the start is reported with the URL of the last navigation the engine was let
// go on with. The engine's navigation decision does not say which frame navigates: a frame's
// decision taken just before would lend its URL to the next start. A frame's answer proves its
// decision was not the main frame's, so that answer withdraws the URL.
#include <string>
#include <string_view>
#include <utility>

namespace ks::shell {

class LoadStartUrl {
public:
    // A navigation decision let a load of `url` go on.
    void allowed(std::string url) { url_ = std::move(url); }
    // An answer arrived for a resource that is not the main frame's.
    void frame_answered(std::string_view url) {
        if (url_ == url) url_.clear();
    }
    // A main-frame load event: the remembered URL (empty when none), which is then forgotten.
    std::string take() { return std::exchange(url_, {}); }

private:
    std::string url_;
};

} // namespace ks::shell
