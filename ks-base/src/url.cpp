/*
 * Parses URL text into Url objects following the URL standard's rules. Input is trimmed, and its
 * scheme decides between absolute parsing (authority, host, port, path, query, fragment) and
 * resolution against a base. Hosts are bracketed IPv6, numeric IPv4, domains run through ICU UTS
 * #46, or opaque hosts for non-special schemes. Each component is percent-encoded with its own
 * set, and Url::serialize rebuilds href_ from the parts, so every mutator ends by calling it. The
 * file also derives origins, does application/x-www-form-urlencoded coding and tests hosts for
 * loopback.
 */
#include "ks/base/url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace ks::url {

// Builds and reads the private parts of Url for the parser below.
struct UrlAccess {
    // Each accessor returns a reference, so the parser writes straight into Url's private fields.
    // href_ is only consistent again after serialize is called.
    static Url make() { return Url(); }
    static std::string& href(Url& u) { return u.href_; }
    static std::string& scheme(Url& u) { return u.scheme_; }
    static std::string& username(Url& u) { return u.username_; }
    static std::string& password(Url& u) { return u.password_; }
    static bool& password_given(Url& u) { return u.password_given_; }
    static std::string& host(Url& u) { return u.host_; }
    static HostKind& host_kind(Url& u) { return u.host_kind_; }
    static std::optional<std::uint16_t>& port(Url& u) { return u.port_; }
    static std::string& path(Url& u) { return u.path_; }
    static bool& opaque_path(Url& u) { return u.opaque_path_; }
    static std::optional<std::string>& query(Url& u) { return u.query_; }
    static std::optional<std::string>& fragment(Url& u) { return u.fragment_; }
    static void serialize(Url& u) { u.serialize(); }
};

namespace {

using A = UrlAccess;

// ---- character classes and percent-encoding ------------------------------------------------

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7E are encoded in every set. Query is contained in SpecialQuery,
// Query in Path, and Path in Userinfo, while Fragment is its own set.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (set == EncodeSet::Fragment) return fragment;
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::Query) return query;
    if (set == EncodeSet::SpecialQuery) return query || c == '\'';
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Encodes a byte as '%' and two upper-case hex digits. Example: ' ' (0x20) gives digits[2] and
// digits[0], which is "%20". UTF-8 bytes are encoded one at a time.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    append_encoded(out, text, set);
    return out;
}

// ---- schemes ---------------------------------------------------------------------------------

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- hosts -----------------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

struct Host {
    std::string text;
    HostKind kind;
};

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
    auto parsed = boost::urls::parse_ipv6_address(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    const auto bytes = parsed->to_bytes();
    std::array<std::uint16_t, 8> pieces{};
    // to_bytes gives 16 bytes in network order, and each pair forms one 16-bit piece.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return pieces;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces compressed.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // best_len starts at 1, so only runs of two or more zero pieces are compressed. The strict '>'
    // keeps the first of two equal runs.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // The piece before the run already ended in ':', so a single ':' completes "::". A run
            // at index 0 needs both colons.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        const int n = std::snprintf(buf, sizeof buf, "%x", pieces[static_cast<std::size_t>(i)]);
        out.append(buf, static_cast<std::size_t>(n));
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. None when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is not a number. Example: "0x" alone leaves nothing after the prefix and
    // counts as 0, while "08" is read as octal and fails.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        // Saturate: any value this large is refused later anyway.
        value =
            value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    }
    return value;
}

// Always returns at least one part, and an empty part marks a separator at either end. Example:
// "a." gives ["a", ""].
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return parts;
}

// Only a single trailing empty label (as in "1.2.3.4.") is ignored. A last label that is all
// digits or a valid hex or octal part makes the host parse as IPv4.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four parts, or any part that is not a number, rejects the host.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// UTS #46 processing as the URL standard sets it: non-transitional, with the Bidi and joiner
// checks but without STD3 rules, hyphen checks or DNS lengths. The object is immutable and
// may be shared between threads.
const UIDNA* uts46() {
    // Built on first use. A failure to open leaves nullptr, and domain_to_ascii then refuses every
    // non-ASCII or punycode domain.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made =
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// What ICU reports for the hyphen and DNS length checks, which the URL standard turns off.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // An all-ASCII domain without an "xn--" label only needs lower-casing. Anything else goes
    // through ICU, so punycode labels get validated too.
    const bool ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = to_lower(domain);
    bool punycode = false;
    for (auto label : split(lowered, '.'))
        if (label.starts_with("xn--")) punycode = true;
    if (ascii && !punycode) return lowered;
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    // Four output bytes per input byte plus slack is tried first. On overflow, one retry uses the
    // length ICU reported.
    std::string out(domain.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // Any ICU error outside the ignored set, such as a Bidi or joiner violation, rejects the
        // domain.
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::optional<Host> parse_host(std::string_view input, bool special) {
    // Bracketed text is always IPv6, whatever the scheme.
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return std::nullopt;
        return Host{serialize_ipv6(*pieces), HostKind::Ipv6};
    }
    // Non-special schemes keep the host opaque: forbidden characters fail, and the rest is encoded
    // only in the C0 set.
    if (!special) {
        for (char c : input)
            if (forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
        return Host{encoded(input, EncodeSet::C0), HostKind::Opaque};
    }
    // Special hosts are percent-decoded before IDNA processing, so "%41.com" becomes "a.com" after
    // lower-casing.
    const std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    // A domain whose last label looks numeric must be a valid IPv4 address; it is never kept as a
    // domain name.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return Host{*v4, HostKind::Ipv4};
    }
    return Host{*ascii, HostKind::Domain};
}

// ---- paths -----------------------------------------------------------------------------------

bool single_dot(std::string_view s) {
    // Percent-encoded dots count as dots, in either case. Example: "%2E" is single_dot and ".%2e"
    // is double_dot.
    return s == "." || to_lower(s) == "%2e";
}
bool double_dot(std::string_view s) {
    const auto l = to_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Takes the serialized path ("/a/b") apart into segments ["a","b"]. An empty path gives no
// segments.
std::vector<std::string> segments_of(std::string_view serialized_path) {
    std::vector<std::string> out;
    if (serialized_path.empty()) return out;
    serialized_path.remove_prefix(1);
    for (auto s : split(serialized_path, '/')) out.emplace_back(s);
    return out;
}

// Appends the segments of a path text (without its leading slash) to segments, resolving
// "." and ".." and encoding each segment.
void push_path(std::vector<std::string>& segments, std::string_view text, bool special) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // For special schemes a backslash separates segments just as '/' does.
        if (i == text.size() || text[i] == '/' || (special && text[i] == '\\')) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (double_dot(parts[i])) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(parts[i])) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encoded(parts[i], EncodeSet::Path));
        }
    }
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) out.append("/").append(s);
    return out;
}

bool is_slash(char c, bool special) {
    return c == '/' || (special && c == '\\');
}

// ---- the parser ------------------------------------------------------------------------------

// Splits "rest" (what follows the authority or the scheme) into path, query and fragment and
// sets them on url.
void set_path_query_fragment(Url& url, std::string_view rest, bool special, std::vector<std::string> base_segments,
                             bool path_is_relative) {
    std::string_view fragment_text, query_text;
    bool has_fragment = false, has_query = false;
    // The fragment is split off first, so a '?' inside the fragment stays part of it.
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        fragment_text = rest.substr(h + 1);
        rest = rest.substr(0, h);
        has_fragment = true;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
        has_query = true;
    }
    std::vector<std::string> segments;
    // A relative path replaces the base's last segment. Example: base "/a/b" with "c" gives
    // "/a/c".
    if (path_is_relative) {
        segments = std::move(base_segments);
        if (!segments.empty()) segments.pop_back();
        push_path(segments, rest, special);
    } else if (!rest.empty()) {
        push_path(segments, rest.substr(1), special);
    } else if (special) {
        segments.emplace_back();
    }
    A::path(url) = join_segments(segments);
    A::query(url) = has_query ? std::optional(encoded(query_text, special ? EncodeSet::SpecialQuery : EncodeSet::Query))
                              : std::nullopt;
    A::fragment(url) = has_fragment ? std::optional(encoded(fragment_text, EncodeSet::Fragment)) : std::nullopt;
}

// Parses "authority rest" (after the slashes) into url; false on failure.
bool parse_authority_and_rest(Url& url, std::string_view text) {
    const bool special = special_scheme(A::scheme(url));
    const bool file = A::scheme(url) == "file";
    std::size_t end = 0;
    // The authority ends at the first '/', '?' or '#', or at a backslash for special schemes.
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !(special && text[end] == '\\'))
        ++end;
    std::string_view authority = text.substr(0, end);
    const std::string_view rest = text.substr(end);

    A::username(url).clear();
    A::password(url).clear();
    A::password_given(url) = false;
    A::port(url).reset();
    if (!file) {
        // The last '@' ends the userinfo, so an '@' earlier in it stays part of the username or
        // password and is encoded. Only the first ':' splits username from password.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            const auto colon = userinfo.find(':');
            A::username(url) = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
            A::password_given(url) = colon != std::string_view::npos;
            if (colon != std::string_view::npos)
                A::password(url) = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
            // Userinfo with no host after it rejects the URL.
            if (authority.empty()) return false;
        }
        // The port follows the last colon outside the brackets of an IPv6 address.
        std::size_t colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                in_brackets = true;
            else if (authority[i] == ']')
                in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        if (colon != std::string_view::npos) {
            const auto port_text = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
            if (authority.empty()) return false;
            if (!port_text.empty()) {
                // Each digit is checked against 65535 as it is added, so long digit strings cannot
                // overflow. An empty port after ':' sets no port.
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return false;
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return false;
                }
                if (default_port(A::scheme(url)) != port) A::port(url) = static_cast<std::uint16_t>(port);
            }
        }
    }

    // For special schemes other than file an empty host rejects the URL. A file URL or a
    // non-special URL keeps an empty opaque host.
    if (authority.empty()) {
        if (special && !file) return false;
        A::host(url).clear();
        A::host_kind(url) = HostKind::Opaque;
    } else {
        auto host = parse_host(authority, special);
        if (!host) return false;
        if (file && host->text == "localhost") host->text.clear();
        A::host_kind(url) = host->text.empty() ? HostKind::Opaque : host->kind;
        A::host(url) = std::move(host->text);
    }
    set_path_query_fragment(url, rest, special, {}, false);
    return true;
}

// Trims C0 controls and spaces at both ends and removes tabs and line breaks.
std::string clean_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// Returns the index of the ':' that ends a valid scheme. Input with no ':', or with a character
// not allowed in a scheme before it, is treated as relative.
std::optional<std::size_t> scheme_end(std::string_view input) {
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 1; i < input.size(); ++i) {
        const char c = input[i];
        if (c == ':') return i;
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    return std::nullopt;
}

// Resolves a reference without scheme (or a special reference of the base's scheme without
// slashes) against base.
std::optional<Url> parse_relative(std::string_view input, const Url* base) {
    if (base == nullptr) return std::nullopt;
    // The result starts as a copy of the base, and each branch overwrites only the parts the
    // reference supplies.
    Url url = *base;
    // Against an opaque-path base such as "mailto:x", only a fragment-only reference can resolve.
    if (base->has_opaque_path()) {
        if (!input.starts_with('#')) return std::nullopt;
        A::fragment(url) = encoded(input.substr(1), EncodeSet::Fragment);
        A::serialize(url);
        return url;
    }
    const bool special = base->is_special();
    // Two leading slashes replace everything from the authority on. Special schemes skip any
    // further slashes, so "////h" still names host h.
    if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special)) {
        std::size_t skip = 2;
        if (special)
            while (skip < input.size() && is_slash(input[skip], true)) ++skip;
        if (!parse_authority_and_rest(url, input.substr(skip))) return std::nullopt;
    } else if (!input.empty() && is_slash(input[0], special)) {
        set_path_query_fragment(url, input, special, {}, false);
    } else if (input.empty()) {
        A::fragment(url).reset();
    } else if (input[0] == '?') {
        // The query ends just before '#', or at the end of the input if there is none. Any
        // fragment of the base is replaced or removed.
        A::query(url) = encoded(
            input.substr(1, input.find('#') == std::string_view::npos ? std::string_view::npos : input.find('#') - 1),
            special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        if (auto h = input.find('#'); h != std::string_view::npos)
            A::fragment(url) = encoded(input.substr(h + 1), EncodeSet::Fragment);
        else
            A::fragment(url).reset();
    } else if (input[0] == '#') {
        A::fragment(url) = encoded(input.substr(1), EncodeSet::Fragment);
    } else {
        set_path_query_fragment(url, input, special, segments_of(base->path()), true);
    }
    A::serialize(url);
    return url;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    // Cleaning runs first, so leading or trailing controls and embedded tabs or newlines never
    // reach the scheme test.
    const std::string input = clean_input(raw);
    const auto colon = scheme_end(input);
    if (!colon) return parse_relative(input, base);

    const std::string scheme = to_lower(std::string_view(input).substr(0, *colon));
    const std::string_view rest = std::string_view(input).substr(*colon + 1);
    const bool special = special_scheme(scheme);

    // A special scheme equal to the base's scheme with no slash after the colon is resolved as
    // relative. file is left out of this rule.
    if (special && base != nullptr && base->scheme() == scheme && !(!rest.empty() && is_slash(rest[0], true)) &&
        scheme != "file")
        return parse_relative(rest, base); // "http:foo" against an http base

    Url url = A::make();
    A::scheme(url) = scheme;
    if (special) {
        std::size_t skip = 0;
        while (skip < rest.size() && is_slash(rest[skip], true)) ++skip;
        // "file:/x" and "file:x" carry no host, so a '/' is put back in front of the path.
        if (scheme == "file" && skip < 2) {
            // "file:/x" and "file:x": a path without host.
            A::host(url).clear();
            A::host_kind(url) = HostKind::Opaque;
            const std::string path = "/" + std::string(rest.substr(skip));
            set_path_query_fragment(url, path, true, {}, false);
        } else if (scheme == "file") {
            if (!parse_authority_and_rest(url, rest.substr(2))) return std::nullopt;
        } else if (!parse_authority_and_rest(url, rest.substr(skip))) {
            return std::nullopt;
        }
    } else if (rest.starts_with("//")) {
        if (!parse_authority_and_rest(url, rest.substr(2))) return std::nullopt;
    } else if (rest.starts_with('/')) {
        A::host_kind(url) = HostKind::None;
        set_path_query_fragment(url, rest, false, {}, false);
    } else {
        // An opaque path such as "mailto:someone@example.com".
        A::host_kind(url) = HostKind::None;
        A::opaque_path(url) = true;
        std::string_view path = rest;
        std::optional<std::string> query, fragment;
        if (auto h = path.find('#'); h != std::string_view::npos) {
            fragment = encoded(path.substr(h + 1), EncodeSet::Fragment);
            path = path.substr(0, h);
        }
        if (auto q = path.find('?'); q != std::string_view::npos) {
            query = encoded(path.substr(q + 1), EncodeSet::Query);
            path = path.substr(0, q);
        }
        A::path(url) = encoded(path, EncodeSet::C0);
        A::query(url) = std::move(query);
        A::fragment(url) = std::move(fragment);
    }
    A::serialize(url);
    return url;
}

} // namespace

// ---- Url -------------------------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view text) {
    return parse_url(text, nullptr);
}

std::optional<Url> Url::parse(std::string_view text, const Url& base) {
    return parse_url(text, &base);
}

void Url::serialize() {
    // Rebuilds href_ entirely from the fields, so it must run after every change to them.
    std::string out = scheme_;
    out.push_back(':');
    if (host_kind_ != HostKind::None) {
        out += "//";
        // The '@' appears only when there is a username or password. A password flag with both
        // empty adds nothing.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out.append(":").append(password_);
            out.push_back('@');
        }
        out += host_;
        if (port_) out.append(":").append(std::to_string(*port_));
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without a host, a path such as "//x" would parse back as authority x; the "/." prefix
        // keeps it a path.
        out += "/."; // keeps "//" in the path from reading as an authority
    }
    out += path_;
    if (query_) out.append("?").append(*query_);
    if (fragment_) out.append("#").append(*fragment_);
    href_ = std::move(out);
}

bool Url::is_special() const noexcept {
    return special_scheme(scheme_);
}

std::string_view Url::hostname() const noexcept {
    // For IPv6 this returns the address without its brackets, which host_ keeps.
    if (host_kind_ == HostKind::Ipv6 && host_.size() >= 2) return std::string_view(host_).substr(1, host_.size() - 2);
    return host_;
}

std::optional<std::string_view> Url::query() const noexcept {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

QueryPairs Url::query_pairs() const {
    return query_ ? form_urldecode(*query_) : QueryPairs{};
}

// The new pair is appended after any existing query, separated by '&'. Both name and value are
// form-encoded, spaces becoming '+'.
void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string query = query_.value_or(std::string());
    if (!query.empty()) query.push_back('&');
    query += form_urlencode(name);
    query.push_back('=');
    query += form_urlencode(value);
    query_ = std::move(query);
    serialize();
}

void Url::set_query_pairs(const QueryPairs& pairs) {
    // An empty list removes the query entirely, so no bare '?' is left behind.
    if (pairs.empty())
        query_.reset();
    else
        query_ = form_urlencode(pairs);
    serialize();
}

void Url::set_query(std::optional<std::string_view> query) {
    if (query)
        query_ = encoded(*query, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    else
        query_.reset();
    serialize();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (fragment)
        fragment_ = encoded(*fragment, EncodeSet::Fragment);
    else
        fragment_.reset();
    serialize();
}

// URLs with an opaque path ignore this call. Dot segments are resolved as in parsing. An empty
// path stays empty for non-special schemes and becomes "/" for special ones.
void Url::set_path(std::string_view path) {
    if (opaque_path_) return;
    const bool special = is_special();
    std::vector<std::string> segments;
    if (!path.empty() && is_slash(path[0], special)) path.remove_prefix(1);
    if (!path.empty() || special) push_path(segments, path, special);
    path_ = join_segments(segments);
    serialize();
}

Origin Url::origin() const {
    // A blob URL takes the origin of the URL in its path, but only when that URL is http or https.
    // Every other case is opaque.
    if (scheme_ == "blob") {
        if (auto inner = Url::parse(path_); inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return Origin::opaque();
    }
    // file and non-special URLs have opaque origins.
    if (is_special() && scheme_ != "file") return Origin::tuple(scheme_, host_, port_);
    return Origin::opaque();
}

// ---- Origin ----------------------------------------------------------------------------------

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin o;
    o.opaque_ = false;
    // A default port is dropped, so "https" with 443 equals "https" with no port.
    if (port && default_port(scheme) == port) port.reset();
    o.scheme_ = std::move(scheme);
    o.host_ = std::move(host);
    o.port_ = port;
    return o;
}

std::string Origin::serialize() const {
    if (opaque_) return "null";
    std::string out = scheme_ + "://" + host_;
    if (port_) out.append(":").append(std::to_string(*port_));
    return out;
}

// Unlike Origin, this is built for any URL that has a host, and uses the stored host and port as
// they are. A URL without a host gives an empty string.
std::string authority_origin(const Url& url) {
    if (!url.has_host()) return {};
    std::string out = std::string(url.scheme()) + "://" + std::string(url.host());
    if (url.port()) out.append(":").append(std::to_string(*url.port()));
    return out;
}

std::optional<Url> Origin::to_url() const {
    if (opaque_) return std::nullopt;
    return Url::parse(serialize());
}

bool Origin::same_origin(const Origin& other) const noexcept {
    // Opaque origins are never the same origin, not even as themselves.
    return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

bool same_origin(const Url& a, const Url& b) {
    return a.origin().same_origin(b.origin());
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- form-urlencoded -------------------------------------------------------------------------

std::string form_urlencode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Only ASCII letters, digits and "*-._" pass through unchanged. Space becomes '+', and
        // every other byte, '+' included, becomes upper-case %XX.
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out.push_back(ch);
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string form_urlencode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(name);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only '%' followed by two hex digits is decoded. A lone '%' or "%zz" is copied as is.
        // Example: "%41" becomes "A".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// Replaces each byte that does not start a well-formed UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t len = 0;
        std::uint32_t min = 0;
        // The lead byte gives the sequence length and the smallest code point allowed for that
        // length, which rejects overlong forms.
        if ((c & 0xE0) == 0xC0)
            len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            len = 4, min = 0x10000;
        bool ok = len != 0 && i + len <= s.size();
        // 0x7F >> len keeps the payload bits of the lead byte. Example: for len 2 the mask is
        // 0x1F, so "\xC3\xA9" gives (0x03<<6)|0x29 = 0xE9.
        std::uint32_t cp = ok ? (c & (0x7Fu >> len)) : 0;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3Fu);
        }
        // Overlong forms, surrogates and values above U+10FFFF are rejected. Only the lead byte is
        // replaced, so "\xC0\x80" yields two U+FFFD, one per byte.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string form_decode_part(std::string_view part) {
    std::string plus(part);
    // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to '+'.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return valid_utf8(percent_decode(plus));
}

} // namespace

QueryPairs form_urldecode(std::string_view text) {
    QueryPairs pairs;
    for (auto piece : split(text, '&')) {
        // Empty pieces from "&&" or from a leading or trailing '&' are skipped. A piece without
        // '=' gets an empty value.
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        pairs.emplace_back(form_decode_part(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode_part(piece.substr(eq + 1)));
    }
    return pairs;
}

bool is_loopback_ip(std::string_view text) {
    const boost::core::string_view view(text.data(), text.size());
    if (auto v4 = boost::urls::parse_ipv4_address(view)) return v4->is_loopback();
    auto v6 = boost::urls::parse_ipv6_address(view);
    return v6 && v6->is_loopback();
}

bool is_loopback_host(const Url& url) {
    switch (url.host_kind()) {
    case HostKind::Domain:
    // Names and opaque hosts match only the exact text "localhost", not its subdomains.
    case HostKind::Opaque: return url.host() == "localhost";
    case HostKind::Ipv4:
    // hostname() drops the IPv6 brackets so the address parser can read it.
    case HostKind::Ipv6: return is_loopback_ip(url.hostname());
    case HostKind::None: return false;
    }
    return false;
}

} // namespace ks::url
