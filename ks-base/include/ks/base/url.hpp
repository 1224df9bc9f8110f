#pragma once
// URLs with the web's (WHATWG) parsing rules, the only URL parser of the program.
//
// What the rest of the program relies on:
// - scheme and host are lower-cased; international host names become their ASCII (IDNA) form;
// - IPv4 hosts in any number form ("127.1", "0x7f.1", "2130706433") become dotted decimal;
// - IPv6 hosts are written in brackets, compressed, lower case ("[::1]", "[::ffff:7f00:1]");
// - a port equal to the scheme's default (http 80, https 443, ws 80, wss 443, ftp 21) is dropped;
// - for the special schemes (http, https, ws, wss, ftp, file) backslashes count as slashes,
//   the path always begins with "/" and its "." and ".." segments are resolved;
// - tab and line feed characters are removed and leading/trailing C0 controls and spaces
//   are trimmed, as a browser does with a typed URL.
//
// A Url is a value: copy it freely; href() is its whole serialization and equality compares it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::url {

enum class HostKind {
    None,   // no host at all (e.g. "mailto:a@b", "data:...")
    Domain, // a (lower-case, ASCII) domain name of a special scheme
    Ipv4,   // dotted decimal
    Ipv6,   // serialized in brackets
    Opaque, // the percent-encoded host of a non-special scheme, also the empty host of "x://"
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Origin;

class Url {
public:
    // Parses an absolute URL. None when the text is no valid URL.
    [[nodiscard]] static std::optional<Url> parse(std::string_view text);
    // Parses text as a reference relative to base (an absolute URL text is taken as it is).
    [[nodiscard]] static std::optional<Url> parse(std::string_view text, const Url& base);

    // Resolves a (relative or absolute) reference against this URL, like a link in a page:
    // Url("https://a.example/x/y").join("/auth/providers") is "https://a.example/auth/providers".
    [[nodiscard]] std::optional<Url> join(std::string_view reference) const { return parse(reference, *this); }

    // The whole serialization, e.g. "https://cell.example/".
    const std::string& href() const noexcept { return href_; }

    // Scheme without the colon, lower case ("https").
    std::string_view scheme() const noexcept { return scheme_; }
    // True for http, https, ws, wss, ftp and file.
    bool is_special() const noexcept;
    // User name and password as serialized (percent-encoded); empty when absent.
    std::string_view username() const noexcept { return username_; }
    std::string_view password() const noexcept { return password_; }
    // True when the URL carries a user name or a password (also "https://:@host" -> false,
    // because an empty user name and password are not serialized at all).
    bool has_credentials() const noexcept { return !username().empty() || !password().empty(); }
    // True when the text gave a password, an empty one too: "https://:@host" and
    // "https:///:@host" serialize without one, yet their user information holds a colon.
    bool password_given() const noexcept { return password_given_; }

    HostKind host_kind() const noexcept { return host_kind_; }
    // True when the URL has a host (possibly empty for non-special schemes).
    bool has_host() const noexcept { return host_kind_ != HostKind::None; }
    // The serialized host: lower case domain, dotted IPv4, bracketed IPv6; empty when none.
    std::string_view host() const noexcept { return host_; }
    // The host without the brackets of an IPv6 address ("::1"); equal to host() otherwise.
    std::string_view hostname() const noexcept;

    // The explicit port, absent when none was given or it was the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    // The serialized path ("/" for "https://a.example"); the opaque path of "mailto:x".
    std::string_view path() const noexcept { return path_; }
    // True for URLs such as "mailto:x" or "data:..." whose path is not a list of segments.
    bool has_opaque_path() const noexcept { return opaque_path_; }
    // The query without "?": none when there is no "?", empty for a bare "?".
    std::optional<std::string_view> query() const noexcept;
    // The fragment without "#": none when there is no "#".
    std::optional<std::string_view> fragment() const noexcept;

    // The query read as application/x-www-form-urlencoded pairs ("+" is a space,
    // percent escapes decoded; empty list without a query).
    QueryPairs query_pairs() const;

    // Appends one pair to the query through the form-urlencoded serializer, after "&" when the
    // query is not empty: "index.html" + (view, "connect") gives "index.html?view=connect".
    void append_query_pair(std::string_view name, std::string_view value);
    // Replaces the whole query by the form-urlencoded pairs (no query when the list is empty).
    void set_query_pairs(const QueryPairs& pairs);
    // Sets the query text (percent-encoded as needed) or removes it.
    void set_query(std::optional<std::string_view> query);
    // Sets the fragment text (percent-encoded as needed) or removes it.
    void set_fragment(std::optional<std::string_view> fragment);
    // Sets the path (percent-encoded, dot segments resolved); ignored for opaque paths.
    void set_path(std::string_view path);

    // The URL's origin: (scheme, host, port) for http, https, ws, wss, ftp; opaque otherwise
    // (file, data, mailto, custom schemes).
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    Url() = default;
    friend struct UrlAccess;
    void serialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    bool password_given_ = false;
    std::string host_;
    HostKind host_kind_ = HostKind::None;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// A web origin: a tuple (scheme, host, port) or an opaque origin.
class Origin {
public:
    static Origin opaque() { return Origin(); }
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    // Tuple parts (empty/none for an opaque origin). port is none when it is the default.
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& host() const noexcept { return host_; }
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    // "https://cell.example", "http://localhost:3000", "http://[::1]:5173"; "null" when opaque.
    std::string serialize() const;
    // The bare origin as a URL, "https://cell.example/"; none for an opaque origin.
    std::optional<Url> to_url() const;

    // Same origin: both tuples with equal scheme, host and port. An opaque origin is never
    // the same as any origin (not even a second reading of the same URL's origin).
    bool same_origin(const Origin& other) const noexcept;
    friend bool operator==(const Origin& a, const Origin& b) noexcept { return a.same_origin(b); }

private:
    Origin() = default;
    bool opaque_ = true;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

// Same origin of two URLs (see Origin::same_origin).
bool same_origin(const Url& a, const Url& b);

// "scheme://host[:port]" of a URL with a host, for custom schemes too, whose web origin is
// opaque: "kestrune://app" names the app's own pages this way. Empty without a host.
std::string authority_origin(const Url& url);

// True for a loopback address written without brackets: dotted-decimal IPv4 in 127.0.0.0/8
// (four parts, no leading zeros) or the IPv6 loopback address in any of its forms.
bool is_loopback_ip(std::string_view text);

// True when the URL's host names this machine: "localhost" (a domain, or the same exact
// text as the opaque host of a non-special scheme), an IPv4 address in 127.0.0.0/8 or the
// IPv6 address ::1. False without a host.
bool is_loopback_host(const Url& url);

// The scheme's default port: http/ws 80, https/wss 443, ftp 21; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte is written as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
// Serializes pairs as name=value joined by "&", each through form_urlencode.
std::string form_urlencode(const QueryPairs& pairs);
// Parses application/x-www-form-urlencoded text: split on "&", empty pieces skipped, first "="
// splits name and value, "+" is a space, percent escapes decoded (invalid ones kept as is);
// invalid UTF-8 in the result is replaced by U+FFFD.
QueryPairs form_urldecode(std::string_view text);

// Decodes %XX escapes (invalid escapes are kept as written); no "+" handling.
std::string percent_decode(std::string_view text);

} // namespace ks::url
