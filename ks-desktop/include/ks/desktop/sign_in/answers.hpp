#pragma once
// Reading the cell's answers to the sign-in's own requests (the start request, the completion
// request), which the shared client hands over without following redirects. Pure functions:
// no logging, no state.
#include <ks/base/http_client.hpp>
#include <ks/base/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ks::desktop::sign_in {

// The failure of a sign-in step: a display text for the `err` field of the caller's log line.
// It never carries a cookie value, a sign-in code or a URL with its query.
class Failure {
public:
    Failure() = default;
    // Explicit: a Result<std::string> must never take its value for its failure.
    explicit Failure(std::string t) : text_(std::move(t)) {}
    const std::string& message() const noexcept { return text_; }
    friend bool operator==(const Failure&, const Failure&) = default;

private:
    std::string text_;
};

template <class T>
using Result = ks::Result<T, Failure>;

[[noreturn]] void throw_exception_from_error(const Failure& failure, const boost::source_location& loc);

// Every byte between 0x20 and 0x7E, or a tab; the empty text passes.
bool visible_ascii(std::string_view value) noexcept;

// The Location text of a 3xx answer, unchanged (possibly empty). Otherwise "the cell answered
// <code> <phrase>" for a status outside 300-399, or "the cell answered without saying where to
// go" for a missing Location or one that is not visible ASCII. Only the first Location counts.
[[nodiscard]] Result<std::string> redirect_target(const ks::http::ClientResponse& answer);

// A cookie read from one Set-Cookie value: name and value trimmed of blanks and tabs, not
// decoded; the attribute text after the first ";" as it came.
struct AnswerCookie {
    std::string name;
    std::string value;
    std::string attributes;
};

// The first Set-Cookie value that is visible ASCII, has a "=" before its first ";", a
// non-empty name equal byte for byte to `name` and a non-empty value.
std::optional<AnswerCookie> answer_cookie(const ks::http::Headers& headers, std::string_view name);

} // namespace ks::desktop::sign_in
