#pragma once
// The organization address: the text a user types (or settings.json holds) turned into the
// URL of the organization's bare origin, "https://cell.example/". Pure functions: no state,
// no input or output, no logging.
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace ks::desktop {

// The domain under which the service gives organizations their own host names: a bare word
// "team" stands for "https://team.kestrune.app/".
inline constexpr std::string_view service_domain = "kestrune.app";

// Why a text is no organization address.
class AddressError {
public:
    enum class Kind { Empty, Invalid, Insecure };

    AddressError() = default;
    AddressError(Kind kind, std::string text) : kind(kind), text_(std::move(text)) {}

    Kind kind = Kind::Empty;

    // The trimmed text refused (empty for Kind::Empty).
    const std::string& message() const noexcept { return text_; }
    // The refusal reason the connect command answers: "empty", "invalid" or "insecure".
    std::string_view reason() const noexcept;
    friend bool operator==(const AddressError&, const AddressError&) = default;

private:
    std::string text_;
};

// Normalises a typed address: trims Unicode white space; takes a text containing "://" as a
// whole URL, prefixes "https://" to one with ':', '.' or '/', and makes a bare word a host under
// the service domain; refuses user names and passwords, hosts missing, schemes other than
// https, and http to a host that is not local. The result is the origin's URL, ending in "/".
ks::Result<ks::url::Url, AddressError> parse_address(std::string_view text);

// True when plain HTTP is allowed for a host given as the URL parser serializes it: localhost,
// names ending in ".localhost" or ".test" (trailing dots and letter case ignored), 127.0.0.0/8
// and [::1].
bool is_local_host(std::string_view host);

} // namespace ks::desktop
