// The readers of the cell's sign-in answers.
#include <ks/desktop/sign_in/answers.hpp>

#include <ks/base/http_status.hpp>

#include <stdexcept>

namespace ks::desktop::sign_in {
namespace {

// Only spaces and tabs are stripped, and only at the two ends; other whitespace stays.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

} // namespace

// The failure's message becomes a std::runtime_error; the source location is not used.
void throw_exception_from_error(const Failure& failure, const boost::source_location&) {
    throw std::runtime_error(failure.message());
}

// Tab and the bytes 0x20 through 0x7E pass; any other control byte, or any byte above 0x7E,
// rejects the whole value. An empty value passes.
bool visible_ascii(std::string_view value) noexcept {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Only a 3xx status with a visible-ASCII Location counts. A 200 fails with its status text, and a
// 302 without Location fails as well. The Location is returned unparsed.
Result<std::string> redirect_target(const ks::http::ClientResponse& answer) {
    if (answer.status < 300 || answer.status > 399)
        return Failure{"the cell answered " + ks::http::status_text(answer.status)};
    const auto location = ks::http::find_header(answer.headers, "Location");
    if (!location || !visible_ascii(*location)) return Failure{"the cell answered without saying where to go"};
    return Result<std::string>(boost::system::in_place_value, std::string(*location));
}

std::optional<AnswerCookie> answer_cookie(const ks::http::Headers& headers, std::string_view name) {
    // Set-Cookie headers are scanned in order, and the first whose trimmed name equals name and
    // whose trimmed value is non-empty wins. For example, "ks = abc ;Path=/" gives name ks, value
    // abc and attributes "Path=/", which is everything after the first semicolon, untrimmed.
    for (std::string_view value : ks::http::find_headers(headers, "Set-Cookie")) {
        if (!visible_ascii(value)) continue;
        const auto semicolon = value.find(';');
        const std::string_view pair = value.substr(0, semicolon);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view cookie_name = trim_blanks(pair.substr(0, equals));
        const std::string_view cookie_value = trim_blanks(pair.substr(equals + 1));
        if (cookie_name.empty() || cookie_name != name || cookie_value.empty()) continue;
        return AnswerCookie{std::string(cookie_name), std::string(cookie_value),
                            semicolon == std::string_view::npos ? std::string()
                                                                : std::string(value.substr(semicolon + 1))};
    }
    return std::nullopt;
}

} // namespace ks::desktop::sign_in
