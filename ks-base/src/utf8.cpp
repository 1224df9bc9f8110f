/*
 * Checks, repairs and decodes UTF-8 byte text, and tests code points for white space. The
 * `sequence` helper judges the single sequence at an index, and `valid`, `lossy` and `decode` all
 * step through text with it. Its lead-byte ranges refuse overlong forms, surrogates and values
 * above U+10FFFF.
 */
#include "ks/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ks::utf8 {
namespace {

// Length of the well-formed sequence at i, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // lo and hi bound only the second byte. E0 needs A0 or more, which refuses overlong forms. ED
    // stops at 9F, which refuses surrogates. F0 needs 90 or more, and F4 stops at 8F to stay at or
    // below U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        // Text ending early makes `bad` cover the lead and the k-1 good continuation bytes. For
        // example, "E2 82" at the end gives 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // For example, E0 80 fails at k=1 because 80 is below A0, so `bad` is 1 and 80 is examined
        // again as its own start.
        if (x < l || x > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

bool valid(std::string_view bytes) noexcept {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, most of what is checked (every output line of the harness), go eight
        // bytes at a time.
        while (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // A set high bit in any of the eight bytes leaves the fast path.
            if (word & 0x8080'8080'8080'8080u) break;
            i += 8;
        }
        if (i == bytes.size()) break;
        const std::size_t n = sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Each maximal ill-formed subpart becomes one U+FFFD. Because `bad` is at least 1, the
            // loop always advances.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<char32_t> decode(std::string_view bytes, std::size_t& i) noexcept {
    std::size_t bad = 0;
    // At or past the end, or on ill-formed bytes, `i` stays unchanged.
    const std::size_t n = i < bytes.size() ? sequence(bytes, i, bad) : 0;
    if (n == 0) return std::nullopt;
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i + k])); };
    // For example, C3 A9 with n=2 gives mask 1F, so 03<<6 | 29 = E9.
    char32_t cp = n == 1 ? b(0) : b(0) & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3Fu);
    i += n;
    return cp;
}

bool white_space(char32_t c) noexcept {
    // These are the code points of Unicode's White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace ks::utf8
