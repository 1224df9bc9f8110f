#include <ks/shell/pages.hpp>

namespace ks::shell {

namespace {
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

bool is_app_url(std::string_view url) noexcept {
    if (url.size() < app_origin.size()) return false;
    for (std::size_t i = 0; i < app_origin.size(); ++i)
        if (lower(url[i]) != app_origin[i]) return false;
    if (url.size() == app_origin.size()) return true;
    char next = url[app_origin.size()];
    return next == '/' || next == '?' || next == '#';
}

} // namespace ks::shell
