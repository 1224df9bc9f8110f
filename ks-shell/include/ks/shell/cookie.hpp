#pragma once
// A cookie of the web view's cookie store, with the attributes the store reports.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace ks::shell {

enum class SameSite { Strict, Lax, None };

// The expiry of a cookie that lasts only as long as the web view's session.
struct SessionOnly {
    friend bool operator==(const SessionOnly&, const SessionOnly&) = default;
};

using Expiry = std::variant<SessionOnly, std::chrono::sys_seconds>;

struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain; // host-only cookies carry the host without a leading dot
    std::optional<std::string> path;
    std::optional<bool> secure; // absent and false are different states
    std::optional<bool> http_only;
    std::optional<bool> partitioned;
    std::optional<SameSite> same_site;
    std::optional<Expiry> expires;               // the store reports SessionOnly or a date for every cookie
    std::optional<std::chrono::seconds> max_age; // only when setting; the store turns it into
                                                 // an expiry date

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

} // namespace ks::shell
