#include <ks/shell/pages.hpp>

#include <ks/base/url.hpp>

#include <algorithm>

namespace ks::shell {

namespace {
char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool is_app_url(std::string_view text) {
    const auto url = ks::url::Url::parse(text);
    if (!url || url->scheme() != app_scheme || url->has_credentials() || url->password_given() || url->port())
        return false;
    // A custom scheme's host keeps the case it was written in.
    const auto host = url->host();
    return std::equal(host.begin(), host.end(), app_host.begin(), app_host.end(),
                      [](char a, char b) { return lower(a) == b; });
}

} // namespace ks::shell
