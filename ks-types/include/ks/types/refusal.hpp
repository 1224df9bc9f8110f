#pragma once
// The cell's refusal codes and the keyed check that a refusal handed to the desktop's sign-in
// loopback comes from the cell that started the waiting attempt.
//
// A pure function: no state, no logging; any thread, any number at once.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace ks::types::refusal {

// The cell's refusal reasons, in the cell's order.
enum class Reason {
    NoEmail,
    Unverified,
    OtherDomain,
    NoWorkAccount,
    Suspended,
    ReadOnly,
    NoSupportGrant,
    NotAMember,
    AccessDenied,
    ProviderError,
    Expired,
    OtherBrowser,
    Failed,
};

// Every reason with its code, in the order above.
inline constexpr std::array<std::pair<Reason, std::string_view>, 13> reasons{{
    {Reason::NoEmail, "no_email"},
    {Reason::Unverified, "unverified"},
    {Reason::OtherDomain, "other_domain"},
    {Reason::NoWorkAccount, "no_work_account"},
    {Reason::Suspended, "suspended"},
    {Reason::ReadOnly, "read_only"},
    {Reason::NoSupportGrant, "no_support_grant"},
    {Reason::NotAMember, "not_a_member"},
    {Reason::AccessDenied, "access_denied"},
    {Reason::ProviderError, "provider_error"},
    {Reason::Expired, "expired"},
    {Reason::OtherBrowser, "other_browser"},
    {Reason::Failed, "failed"},
}};

// The lower-case code of a reason ("no_email").
std::string_view code(Reason reason) noexcept;

// The reason whose code equals `code` byte for byte, or none.
std::optional<Reason> reason_of(std::string_view code) noexcept;

// The 16 bytes of a UUID in one of its four text forms (32 digits; hyphenated 8-4-4-4-12;
// hyphenated in braces; "urn:uuid:" in any letter case before the hyphenated form), or none.
std::optional<std::array<unsigned char, 16>> uuid_bytes(std::string_view text) noexcept;

// The reason of `code` when `proof` (64 hexadecimal digits, either case) is the HMAC-SHA256,
// keyed with SHA-256(secret), of label, a zero byte, the attempt UUID's 16 bytes and the code;
// none for every kind of failure alike. `label` is the text the cell and the desktop share
// (the desktop's configuration holds it). The tag is compared in constant time.
[[nodiscard]] std::optional<Reason> verify(std::string_view label, std::string_view secret, std::string_view attempt,
                                           std::string_view code, std::string_view proof);

} // namespace ks::types::refusal
