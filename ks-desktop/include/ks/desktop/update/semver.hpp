#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::desktop::update::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // without the "-"; empty when none
    std::string build;       // without the "+"; empty when none

    // "1.2.3", "1.2.3-beta.1+b5".
    std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};

// Reads a version by the Semantic Versioning 2.0.0 grammar: numbers without leading zeros,
// dot-separated identifiers of [0-9A-Za-z-], no empty identifier, numeric pre-release
// identifiers without leading zeros. None when the text does not follow it.
[[nodiscard]] std::optional<Version> parse(std::string_view text);

// Precedence order: major, minor, patch, then the pre-release (none ranks above any), then the
// build metadata (none ranks below any); identifiers compared one by one at the dots, numeric
// ones as numbers and below alphanumeric ones.
std::strong_ordering compare(const Version& a, const Version& b);

} // namespace ks::desktop::update::semver
