/*
 * Parses, prints and orders semantic version strings of the form major.minor.patch with an
 * optional -pre-release and +build part. parse splits off the build after the first '+', then the
 * pre-release after the first '-', checks each with identifiers, and reads the three numbers with
 * number. compare orders two Versions field by field and uses compare_identifiers for the dotted
 * pre-release and build parts. to_string writes a Version back in the form parse reads.
 */
#include "ks/desktop/update/semver.hpp"

#include <limits>

namespace ks::desktop::update::semver {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a plain decimal with no sign and no leading zeros, so "0" passes while "07" and "" do not.
// The check before each step keeps value * 10 + digit within uint64_t, so 18446744073709551616
// yields nullopt instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated identifiers; numeric ones of the pre-release may not have leading zeros.
bool identifiers(std::string_view text, bool pre_release) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // This rejects a leading dot, a trailing dot or a doubled dot, as in "rc..1".
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
            numeric = numeric && is_digit(c);
        }
        if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool all_digits(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!is_digit(c)) return false;
    return true;
}

// Walks both dotted lists one identifier at a time. Numeric identifiers compare by value and rank
// below alphanumeric ones, and the rest compare by byte order. When one list runs out while every
// identifier so far is equal, that list is the smaller, so "rc.1" < "rc.1.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        const auto da = a.find('.');
        const auto db = b.find('.');
        const auto ia = a.substr(0, da);
        const auto ib = b.substr(0, db);
        const bool na = all_digits(ia);
        const bool nb = all_digits(ib);
        std::strong_ordering order = std::strong_ordering::equal;
        if (na && nb) {
            // Without leading zeros a longer number is the greater one.
            order = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
        } else if (na != nb) {
            order = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = ia.compare(ib) <=> 0;
        }
        if (order != 0) return order;
        const bool ea = da == std::string_view::npos;
        const bool eb = db == std::string_view::npos;
        if (ea || eb)
            return ea == eb ? std::strong_ordering::equal
                            : (ea ? std::strong_ordering::less : std::strong_ordering::greater);
        // Both lists still have a dot here, so da + 1 and db + 1 are within range.
        a = a.substr(da + 1);
        b = b.substr(db + 1);
    }
}

} // namespace

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above the same version with one, so 1.0.0-rc.1 <
    // 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre_release.empty())
        if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    // Build data also takes part in the order: with all else equal an empty build sorts first, so
    // 1.0.0 < 1.0.0+b1.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.build.empty()) return compare_identifiers(a.build, b.build);
    return std::strong_ordering::equal;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Version> parse(std::string_view text) {
    Version v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!identifiers(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    const auto major = number(text.substr(0, dot1));
    const auto minor = number(text.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto patch = number(text.substr(dot2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

} // namespace ks::desktop::update::semver
