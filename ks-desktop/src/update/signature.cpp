/*
 * Checks a minisign signature over a block of bytes with libsodium and ties it to the version an
 * update feed announced. verify_signature decodes the key and signature settings from an outer
 * base64 layer into minisign file text and parses each into a fixed-size record. It then requires
 * matching 8-byte key ids, verifies the Ed25519 signature of the bytes (over their hash when
 * prehashed), and verifies the global signature over the signature and trusted comment. Last, it
 * compares the trusted comment's "version:" field with the announced version.
 */
#include "ks/desktop/update/signature.hpp"

#include "ks/base/utf8.hpp"
#include "ks/desktop/update/semver.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks::desktop::update {
namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed is set for the "ED" tag, and global_signature covers signature followed by
// trusted_comment.
struct Signature {
    bool prehashed = false;
    KeyId id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Standard alphabet with the padding where due; nothing but the encoded text.
std::optional<std::vector<unsigned char>> base64(std::string_view text) {
    // The buffer is large enough for the decoded size: 56 characters decode to at most 42 bytes
    // and get 45. A null ignore set together with the end check rejects any whitespace or trailing
    // text, so callers trim first.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Example: "a\r\nb\n\n" gives ["a", "b"]. Only empty lines at the end are dropped, so an empty
// line in the middle still counts toward the line totals checked below.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decodes the outer base64 of a setting or feed text into the minisign file's text.
Result<std::string> outer_text(std::string_view text, bool is_signature) {
    const auto bytes = base64(trim(text));
    if (!bytes) return Error("invalid base64 text: " + std::string(is_signature ? "the signature" : "the public key"));
    std::string decoded(bytes->begin(), bytes->end());
    // The signature error quotes the given text and asks for the file contents as base64.
    if (!ks::utf8::valid(decoded)) {
        if (is_signature)
            return Error("the signature `" + std::string(text) +
                         "` does not decode to text: give the contents of the signature file, as a base64 string");
        return Error("the public key does not decode to text");
    }
    return Result<std::string>(boost::system::in_place_value, std::move(decoded));
}

std::optional<PublicKey> read_public_key(std::string_view text) {
    const auto all = lines(text);
    if (all.size() != 2 || !all[0].starts_with(untrusted_prefix)) return std::nullopt;
    const auto key = base64(trim(all[1]));
    // The key decodes to 42 bytes: the "Ed" tag, the 8-byte key id and the 32-byte Ed25519 key.
    if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
        return std::nullopt;
    PublicKey out;
    std::copy(key->begin() + 2, key->begin() + 10, out.id.begin());
    std::copy(key->begin() + 10, key->end(), out.key.begin());
    return out;
}

Result<Signature> read_signature(std::string_view text) {
    const auto all = lines(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. The second decodes to 74 bytes (a 2-byte tag, an 8-byte key id and a 64-byte
    // signature), and the fourth decodes to a bare 64-byte signature.
    if (all.size() != 4 || !all[0].starts_with(untrusted_prefix) || !all[2].starts_with(trusted_prefix))
        return Error(std::string(invalid_encoding));
    const auto line = base64(trim(all[1]));
    const auto global = base64(trim(all[3]));
    if (!line || line->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return Error(std::string(invalid_encoding));
    Signature out;
    // "ED" marks a signature over the data's hash and "Ed" a signature over the data itself. Any
    // other tag is refused.
    if ((*line)[0] == 'E' && (*line)[1] == 'D')
        out.prehashed = true;
    else if (!((*line)[0] == 'E' && (*line)[1] == 'd'))
        return Error("Unexpected signature algorithm");
    std::copy(line->begin() + 2, line->begin() + 10, out.id.begin());
    std::copy(line->begin() + 10, line->end(), out.signature.begin());
    // The comment is kept untrimmed because the global signature is checked over these exact
    // bytes.
    out.trusted_comment = std::string(all[2].substr(trusted_prefix.size()));
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

// Every leading 'v' is dropped, so "vv1.2.3" becomes "1.2.3".
std::string_view drop_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

// When both sides parse, they compare as Versions, so "v1.2.3" matches "1.2.3". Otherwise only
// identical raw texts match.
bool same_version(std::string_view signed_text, std::string_view announced) {
    const auto a = semver::parse(drop_v(signed_text));
    const auto b = semver::parse(drop_v(announced));
    if (a && b) return *a == *b;
    return signed_text == announced;
}

} // namespace

Result<void> verify_signature(std::span<const unsigned char> bytes, std::string_view signature_text,
                              std::string_view announced_version, std::string_view pubkey_text,
                              bool require_signed_version) {
    // sodium_init returns 1 when libsodium is already set up, so only a negative value means
    // failure and repeated calls are allowed.
    if (sodium_init() < 0) return Error("the cryptography library could not be set up");

    const auto key_text = outer_text(pubkey_text, false);
    if (!key_text) return key_text.error();
    const auto key = read_public_key(*key_text);
    if (!key) return Error(std::string(invalid_encoding));

    const auto sig_text = outer_text(signature_text, true);
    if (!sig_text) return sig_text.error();
    const auto sig = read_signature(*sig_text);
    if (!sig) return sig.error();

    // Comparing key ids first gives a specific error for another key instead of a generic
    // verification failure.
    if (sig->id != key->id) return Error("The signature was created with a different key than the one provided");

    int verified = -1;
    if (sig->prehashed) {
        // crypto_generichash is BLAKE2b; at crypto_generichash_BYTES_MAX it yields the 64-byte
        // digest that a prehashed signature signs.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data());
    } else {
        verified = crypto_sign_verify_detached(sig->signature.data(), bytes.data(), bytes.size(), key->key.data());
    }
    if (verified != 0) return Error("The signature verification failed");

    // The global signature covers the signature and the trusted comment together.
    std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    // This binds the trusted comment, and so the version field read below, to the key.
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key->key.data()) != 0)
        return Error("The signature verification failed");

    std::string_view comment = sig->trusted_comment;
    std::optional<std::string_view> signed_version;
    // The comment holds tab-separated fields, and the first field starting with "version:" wins.
    // Example: "file:x\tversion:2.0.1" yields "2.0.1".
    while (true) {
        const auto tab = comment.find('\t');
        const auto field = comment.substr(0, tab);
        if (field.starts_with("version:")) {
            signed_version = field.substr(8);
            break;
        }
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    // With no version field, the check is skipped unless require_signed_version is set.
    if (signed_version) {
        if (!same_version(*signed_version, announced_version))
            return Error("The update was signed for version " + std::string(*signed_version) +
                         " but the update endpoint announced version " + std::string(announced_version) +
                         ". The endpoint response may have been tampered with to force installing a different "
                         "release.");
    } else if (require_signed_version) {
        return Error("The update signature does not specify the version it was signed for, which "
                     "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
                     "`requireSignedVersion`.");
    }
    return {};
}

} // namespace ks::desktop::update
