/*
 * Turns the text a user types into a service address. The text is trimmed of Unicode white space
 * and completed with https, and with the service domain when it is a bare name. It is then parsed
 * and refused when it carries credentials, lacks a host, uses another scheme, or uses plain http
 * to a non-local host. What is accepted is cut down to its origin.
 */
#include "ks/desktop/address.hpp"

#include "ks/base/utf8.hpp"

#include <cstdint>
#include <optional>

namespace ks::desktop {
namespace {

// The code point starting at text[i] and its length in bytes; none for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return std::pair{char32_t(c), std::size_t{1}};
    // The lead byte gives the length: for example 0xE2 has (0xE2 & 0xF0) == 0xE0, so 3 bytes. A
    // continuation byte or 0xF8 and above gives 0, which is malformed.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    // Keeps the lead byte's payload bits: for length 3 the mask is 0x7F >> 3 = 0x0F.
    char32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (d & 0x3Fu);
    }
    return std::pair{cp, len};
}

std::string_view trim(std::string_view text) {
    // Leading white space.
    while (!text.empty()) {
        auto cp = decode_at(text, 0);
        if (!cp || !ks::utf8::white_space(cp->first)) break;
        text.remove_prefix(cp->second);
    }
    // Trailing white space: find the start of the last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes, the longest tail a four-byte sequence
        // has.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        auto cp = decode_at(text, start);
        // Stops trimming when the last bytes are malformed or do not end exactly at the text's
        // end, so broken input is kept as it is.
        if (!cp || start + cp->second != text.size() || !ks::utf8::white_space(cp->first)) break;
        text.remove_suffix(cp->second);
    }
    return text;
}

// Four-part dotted decimal, each part 0 to 255 without leading zeros.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Only ASCII letters are folded; other bytes pass through unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::string_view AddressError::reason() const noexcept {
    switch (kind) {
    case Kind::Empty: return "empty";
    case Kind::Invalid: return "invalid";
    case Kind::Insecure: return "insecure";
    }
    return "invalid";
}

bool is_local_host(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    const std::string h = lower_ascii(host);
    if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".test")) return true;
    std::string_view ip = h;
    while (ip.starts_with('[')) ip.remove_prefix(1);
    while (ip.ends_with(']')) ip.remove_suffix(1);
    return ks::url::is_loopback_ip(ip);
}

ks::Result<ks::url::Url, AddressError> parse_address(std::string_view text) {
    using Kind = AddressError::Kind;
    using R = ks::Result<ks::url::Url, AddressError>;
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return R(boost::system::in_place_error, AddressError{Kind::Empty, {}});
    const auto refuse = [&](Kind kind) {
        return R(boost::system::in_place_error, AddressError{kind, std::string(trimmed)});
    };

    std::string candidate;
    if (trimmed.find("://") != std::string_view::npos)
        candidate = trimmed;
    else if (trimmed.find_first_of(":./") != std::string_view::npos)
        candidate = "https://" + std::string(trimmed);
    else
        candidate = "https://" + std::string(trimmed) + "." + std::string(service_domain);

    const auto url = ks::url::Url::parse(candidate);
    if (!url) return refuse(Kind::Invalid);
    // Any password counts, an empty one too.
    if (!url->username().empty() || url->password_given()) return refuse(Kind::Invalid);
    if (!url->has_host() || url->host().empty()) return refuse(Kind::Invalid);
    if (url->scheme() == "http") {
        if (!is_local_host(url->host())) return refuse(Kind::Insecure);
    } else if (url->scheme() != "https") {
        return refuse(Kind::Invalid);
    }
    // The origin drops path, query and fragment, and it is parsed again to return a Url.
    auto address = ks::url::Url::parse(url->origin().serialize());
    if (!address) return refuse(Kind::Invalid);
    return R(boost::system::in_place_value, std::move(*address));
}

} // namespace ks::desktop
