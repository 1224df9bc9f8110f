// The keyed check of the cell's refusals.
#include <ks/types/refusal.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ks::types::refusal {
namespace {

using Digest = std::array<unsigned char, 32>;

// Value 0 to 15 of one hexadecimal digit in either case, or -1 for any other byte.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds ASCII letters only; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The proof's digits read two at a time; none for an odd length or a non-digit.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text) {
    // An empty proof gives an empty vector, which verify's size test rejects.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return out;
}

// Hashing gives a 32-byte key whatever the secret's length.
std::optional<Digest> key(std::string_view secret) {
    Digest out{};
    if (!SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data())) return std::nullopt;
    return out;
}

// One deleter overloaded for both OpenSSL types, so each unique_ptr frees with the matching call.
struct MacFree {
    void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacFree>;

// HMAC-SHA256 started with the key and fed the message: label, 0x00, UUID bytes, code.
MacContext mac(const Digest& k, std::string_view label, const std::array<unsigned char, 16>& uuid,
               std::string_view code) {
    std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return nullptr;
    MacContext ctx(EVP_MAC_CTX_new(hmac.get()));
    if (!ctx) return nullptr;
    // The parameter takes a non-const buffer; length 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    const unsigned char zero = 0;
    // Any failing step returns null, which tag turns into none.
    if (EVP_MAC_init(ctx.get(), k.data(), k.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()), label.size()) != 1 ||
        EVP_MAC_update(ctx.get(), &zero, 1) != 1 || EVP_MAC_update(ctx.get(), uuid.data(), uuid.size()) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(code.data()), code.size()) != 1)
        return nullptr;
    return ctx;
}

// Takes ownership so the context is freed on every path; a tag shorter than 32 bytes counts as
// failure.
std::optional<Digest> tag(MacContext ctx) {
    Digest out{};
    std::size_t length = 0;
    if (!ctx || EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
        return std::nullopt;
    return out;
}

} // namespace

// An enumerator value outside the table gives an empty view.
std::string_view code(Reason reason) noexcept {
    for (const auto& [r, c] : reasons)
        if (r == reason) return c;
    return {};
}

std::optional<Reason> reason_of(std::string_view text) noexcept {
    for (const auto& [r, c] : reasons)
        if (c == text) return r;
    return std::nullopt;
}

// The length alone selects the form: 32 bare digits, 36 hyphenated, 38 braced (stripped to 36), 45
// with the nine-character urn prefix (leaving 36).
std::optional<std::array<unsigned char, 16>> uuid_bytes(std::string_view text) noexcept {
    std::string_view digits;
    bool hyphenated = true;
    switch (text.size()) {
    case 32:
        digits = text;
        hyphenated = false;
        break;
    case 36: digits = text; break;
    case 38:
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        digits = text.substr(1, 36);
        break;
    case 45:
        if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
        digits = text.substr(9);
        break;
    default: return std::nullopt;
    }
    std::array<unsigned char, 16> out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Hyphens sit at 8, 13, 18 and 23 in the 8-4-4-4-12 layout; any other character there
        // fails.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (digits[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(digits[i]);
        if (v < 0) return std::nullopt;
        // Even nibbles fill the high half, odd the low, so "a3" gives the byte 0xa3.
        out[nibble / 2] = static_cast<unsigned char>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    if (nibble != 32) return std::nullopt;
    return out;
}

std::optional<Reason> verify(std::string_view label, std::string_view secret, std::string_view attempt,
                             std::string_view code, std::string_view proof) {
    // Cheap text checks come before any hashing; each failure returns the same none, so the caller
    // cannot tell which part was wrong.
    const auto reason = reason_of(code);
    if (!reason) return std::nullopt;
    const auto uuid = uuid_bytes(attempt);
    if (!uuid) return std::nullopt;
    const auto given = hex_bytes(proof);
    if (!given) return std::nullopt;
    const auto k = key(secret);
    if (!k) return std::nullopt;
    const auto expected = tag(mac(*k, label, *uuid, code));
    if (!expected) return std::nullopt;
    // Only a 64-digit proof yields 32 bytes; any other length stops here, before the compare.
    if (given->size() != expected->size()) return std::nullopt;
    // CRYPTO_memcmp looks at every byte whatever the first difference.
    if (CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) return std::nullopt;
    return reason;
}

} // namespace ks::types::refusal
