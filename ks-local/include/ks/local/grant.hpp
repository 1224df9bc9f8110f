#pragma once
// The records of the model-credential exchange: the harness's ask, the organization's grant
// with its RFC 3339 expiry, and the form of the harness's session ids.
#include <ks/base/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::local {

// An RFC 3339 date-time as the peer wrote it: the calendar value in its own offset.
struct DateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0; // fraction of the second
    int offset_minutes = 0;  // east of UTC

    // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the fraction has 1 to 9 digits.
    [[nodiscard]] static std::optional<DateTime> parse(std::string_view text);
    // Seconds to the second, the fraction only when not zero and without trailing zeros,
    // "Z" for a zero offset; the offset kept, the instant not converted.
    std::string format() const;
    // The instant in whole seconds since the Unix epoch (the fraction is `nanos`).
    std::int64_t unix_seconds() const;
    // True when this instant minus `margin` is strictly later than `now`.
    bool later_than(std::chrono::system_clock::time_point now, std::chrono::seconds margin) const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// What the harness asks: POST /v1/model-credential.
struct Ask {
    std::string session;
    std::string folder;
};

// One model credential, opaque to us, and the instant it stops being valid.
struct Granted {
    std::string credential;
    DateTime expires_at;
};

// An Ask from an object {session, folder} (others ignored) or an array of the two strings.
[[nodiscard]] std::optional<Ask> read_ask(const ks::json::Json& value);
// A Granted from a JSON text: one object {credential, expiresAt} or an array of the two,
// white space only around it, no member twice.
[[nodiscard]] std::optional<Granted> read_granted(std::string_view text);
// {"credential":...,"expiresAt":...} compact, exactly these two members.
std::string granted_json(const Granted& granted);

// "session-" followed by 36 characters, each a hexadecimal digit or "-".
bool is_session_id(std::string_view id) noexcept;

} // namespace ks::local

namespace ks::local {

// A grant kept in a connection's cache with the session token it was obtained with.
struct Cached {
    Granted granted;
    std::string token;
};

} // namespace ks::local
