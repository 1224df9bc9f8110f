#pragma once
// The app-page origin and the page-serving callback that answers it.
//
// The web view serves the application's own pages under the custom scheme "kestrune" at the
// origin kestrune://app; no network request reaches it. The application supplies the callback
// that answers each request; the shell turns the answer into the web view's response.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::shell {

inline constexpr std::string_view app_scheme = "kestrune";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "kestrune://app";

// True when the URL text is on the app-page origin: "kestrune://app" followed by the end,
// "/", "?" or "#" (the scheme and host compared without regard to ASCII case).
bool is_app_url(std::string_view url);

struct PageRequest {
    std::string url;           // the full request URL, e.g. kestrune://app/index.html?view=connect
    std::string window;        // label of the requesting window ("" when unknown)
    std::string window_origin; // origin of the URL the requesting window was created with
                               // ("" when unknown), e.g. kestrune://app
};

struct PageResponse {
    int status = 200;
    std::string content_type; // sent as the response's content type and as a Content-Type header
    std::vector<std::pair<std::string, std::string>> headers; // further headers, in order
    std::vector<std::uint8_t> body;
};

// Called on the GTK thread for every request of the app-page origin.
using PageServer = std::function<PageResponse(const PageRequest&)>;

} // namespace ks::shell
