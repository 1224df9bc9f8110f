/*
 * Reads and writes the date-times and JSON records of credential grants. DateTime::parse accepts
 * only a full date-time with seconds, an optional fraction of one to nine digits and a required
 * offset. format writes it back through append_date_time, which turns any zero offset into 'Z' and
 * drops trailing fraction zeros. unix_seconds and later_than turn a parsed value into a point in
 * time to compare with the clock. read_granted refuses duplicate members and keeps an answer only
 * if its expiresAt parses; granted_json writes a Granted back out in a fixed member order.
 */
#include "ks/local/grant.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace ks::local {
namespace {

// Reads exactly `n` decimal digits starting at `at`. It answers false if they run past the end or
// any is not a digit, and `out` is then left as it was. Callers pass at most four digits, so `v`
// stays small.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// `month` must be 1 to 12; parse checks that range first, so the table is never read out of
// bounds. A year divisible by 400 is leap; one divisible by 100 but not by 400 is not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls at the end of the year and January and
    // February belong to the year before. For example, 1970-01-01 gives y=1969, era=4, yoe=369,
    // doy=306 and doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Floor division, so a negative year still lands in the era that starts at or before it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March is month 0, and the month term gives the first day of
    // each month.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `value` in decimal, zero-padded to `width` digits (the sign counts toward the width), written
// at `at`; answers the end.
char* put_padded(char* at, std::int64_t value, int width) {
    std::array<char, 24> digits;
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value < 0 ? -value : value);
    (void)ec; // 24 characters hold any 64-bit value
    // The sign takes one place of the width: -5 at width 4 becomes "-005", and 7 at width 2
    // becomes "07".
    const auto n = static_cast<int>(end - digits.data()) + (value < 0 ? 1 : 0);
    if (value < 0) *at++ = '-';
    for (int i = n; i < width; ++i) *at++ = '0';
    return std::copy(digits.data(), end, at);
}

// Written into the stack and appended once: this runs on every credential answer.
void append_date_time(std::string& out, const DateTime& t) {
    // Nine int fields of at most 11 characters each and eight separators.
    std::array<char, 128> text;
    char* at = text.data();
    at = put_padded(at, t.year, 4);
    *at++ = '-';
    at = put_padded(at, t.month, 2);
    *at++ = '-';
    at = put_padded(at, t.day, 2);
    *at++ = 'T';
    at = put_padded(at, t.hour, 2);
    *at++ = ':';
    at = put_padded(at, t.minute, 2);
    *at++ = ':';
    at = put_padded(at, t.second, 2);
    // Trailing zeros are dropped and the width shrinks with them, so the leading zeros stay:
    // 500000000 is written ".5" and 1500 is written ".0000015". Zero nanoseconds write no
    // fraction.
    if (t.nanos != 0) {
        std::uint32_t frac = t.nanos;
        int width = 9;
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        *at++ = '.';
        at = put_padded(at, static_cast<std::int64_t>(frac), width);
    }
    // Any zero offset, "+00:00" and "-00:00" included, is written back as 'Z'. A nonzero one is
    // written as hours and minutes: -330 minutes becomes "-05:30".
    if (t.offset_minutes == 0) {
        *at++ = 'Z';
    } else {
        const int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
        *at++ = t.offset_minutes < 0 ? '-' : '+';
        at = put_padded(at, m / 60, 2);
        *at++ = ':';
        at = put_padded(at, m % 60, 2);
    }
    out.append(text.data(), at);
}

} // namespace

std::optional<DateTime> DateTime::parse(std::string_view s) {
    DateTime t;
    // The fixed part is 19 characters. The first digits call checks its own bounds, and the size
    // check comes before any other index is read. A lower-case 't' is accepted as well.
    if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
        !digits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, t.hour) || s[13] != ':' ||
        !digits(s, 14, 2, t.minute) || s[16] != ':' || !digits(s, 17, 2, t.second))
        return std::nullopt;
    // A leap second (60) is refused. The month is checked before days_in_month reads its table.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t n = 0;
        std::uint32_t frac = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++n > 9) return std::nullopt;
            frac = frac * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++i;
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads n=1 and frac=5, and eight multiplications
        // give 500000000.
        for (; n < 9; ++n) frac *= 10;
        t.nanos = frac;
    }
    if (i >= s.size()) return std::nullopt; // an offset is required
    if (s[i] == 'Z' || s[i] == 'z') {
        t.offset_minutes = 0;
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        // The bounds check on i+3 comes before s[i+3] is read; the digits calls check their own
        // bounds.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        t.offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
        // Steps over the sign, the two hour digits, the colon and the two minute digits.
        i += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the offset makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
    return t;
}

std::string DateTime::format() const {
    std::string out;
    out.reserve(32);
    append_date_time(out, *this);
    return out;
}

std::int64_t DateTime::unix_seconds() const {
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Subtracting the offset turns local time into UTC: 10:00 at +02:00 (120 minutes) is 08:00
    // UTC. The fraction is not counted here; later_than compares it separately.
    return days * 86400 + hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
}

bool DateTime::later_than(std::chrono::system_clock::time_point now, std::chrono::seconds margin) const {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder.
    // This moves the remainder into 0..999999999 and lowers the seconds by one: -1 ns becomes -1 s
    // and 999999999 ns.
    std::int64_t now_s = ns / 1'000'000'000, now_n = ns % 1'000'000'000;
    if (now_n < 0) {
        now_n += 1'000'000'000;
        --now_s;
    }
    const std::int64_t s = unix_seconds() - margin.count();
    // True only when the expiry, moved earlier by `margin`, is strictly after now; an equal
    // instant counts as not later.
    return s > now_s || (s == now_s && static_cast<std::int64_t>(nanos) > now_n);
}

std::optional<Ask> read_ask(const ks::json::Json& value) {
    static constexpr std::array<ks::json::FieldSpec, 2> fields{{
        {"session", ks::json::Kind::String},
        {"folder", ks::json::Kind::String},
    }};
    auto record = ks::json::read_record(value, fields, "ask");
    if (!record) return std::nullopt;
    return Ask{(*record)[0]->get<std::string>(), (*record)[1]->get<std::string>()};
}

std::optional<Granted> read_granted(std::string_view text) {
    // An answer naming any member twice is not trusted at all.
    auto parsed = ks::json::parse(text, {.duplicates = ks::json::Duplicates::Refuse});
    if (!parsed) return std::nullopt;
    static constexpr std::array<ks::json::FieldSpec, 2> fields{{
        {"credential", ks::json::Kind::String},
        {"expiresAt", ks::json::Kind::String},
    }};
    auto record = ks::json::read_record(*parsed, fields, "grant");
    if (!record) return std::nullopt;
    // A grant whose expiresAt is not a full date-time with an offset is refused as a whole.
    auto expires = DateTime::parse((*record)[1]->get_ref<const std::string&>());
    if (!expires) return std::nullopt;
    return Granted{(*record)[0]->get<std::string>(), *expires};
}

std::string granted_json(const Granted& granted) {
    // {"credential":…,"expiresAt":…} in this order; only the credential can need escaping. It
    // runs on every credential answer: a credential of printable ASCII without '"' or '\\' (what
    // the organization issues) is its own JSON text and is written as it is, any other through
    // the JSON writer.
    const auto& credential = granted.credential;
    // Bytes of 0x80 and above never count as plain, whether char is signed or not, so any
    // non-ASCII credential goes through the JSON writer.
    const bool plain = std::all_of(credential.begin(), credential.end(),
                                   [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
    constexpr std::string_view head = "{\"credential\":", middle = ",\"expiresAt\":\"", tail = "\"}";
    std::string out;
    // 40 covers the longest text append_date_time writes for a four-digit year: 19 characters, a
    // ten-character fraction and a six-character offset.
    out.reserve(head.size() + credential.size() + 2 + middle.size() + 40 + tail.size());
    out += head;
    if (plain) {
        out += '"';
        out += credential;
        out += '"';
    } else {
        out += ks::json::compact(ks::json::Json(credential));
    }
    out += middle;
    append_date_time(out, granted.expires_at);
    out += tail;
    return out;
}

bool is_session_id(std::string_view id) noexcept {
    constexpr std::string_view prefix = "session-";
    // Exactly 44 characters: the eight-character prefix and 36 characters, each a hex digit of
    // either case or '-', with the dashes allowed in any position.
    if (id.size() != 44 || !id.starts_with(prefix)) return false;
    for (char c : id.substr(prefix.size())) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace ks::local
