// The signature check of a download: minisign signatures made by the minisign program, in the
// prehashed and the legacy form, and the version the trusted comment names.
#include "update_support.hpp"

#include "ks/desktop/update/signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace {

using namespace update_test;
using ks::desktop::update::verify_signature;

// The printf-style expected text when the announced version is 2.0.0 and the signed one differs;
// its %s takes the signed version, filled in by mismatch().
constexpr const char* mismatch_200 =
    "The update was signed for version %s but the update endpoint announced version 2.0.0. The endpoint response "
    "may have been tampered with to force installing a different release.";
// Expected only when the signature names no version and the check is asked to require one; with
// require off the same signature passes.
constexpr const char* missing_version =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// A view of the string's own bytes, not a copy: it is valid only while `s` lives unchanged, so the
// payload must outlive each verify call.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string mismatch(const std::string& signed_version) {
    char buffer[512];
    // snprintf truncates anything past 511 characters, which the short version strings used here
    // never reach, so the result always holds the whole message.
    std::snprintf(buffer, sizeof buffer, mismatch_200, signed_version.c_str());
    return buffer;
}

class Signature : public WithKeys {
protected:
    // A 25-byte script head plus 5,000 filler bytes, so byte 100, flipped in the refusal test,
    // falls inside the filler.
    const std::string payload = std::string("#!/bin/sh\necho installer\n") + std::string(5000, 'x');
};

TEST_F(Signature, TrustedCommentVersionAgainstTheAnnouncedOne) {
    struct Case {
        const char* comment;
        bool legacy;
        bool require;
        std::optional<std::string> error;
    };
    // The version is found only at the start of a tab-separated field and must equal 2.0.0
    // exactly, though a leading "v" is accepted. "+b1" or a shorter "2.0" is a mismatch. A
    // mismatch is refused even with require off. A comment without the field fails only when
    // require is on. Prehashed and legacy signatures behave alike.
    const std::vector<Case> cases = {
        {"version:2.0.0", false, true, std::nullopt},
        {"version:2.0.0", true, true, std::nullopt},
        {"timestamp:1700000000\tfile:kestrune.run\tversion:v2.0.0", false, true, std::nullopt},
        {"timestamp:1700000000\tversion:2.0.0", true, true, std::nullopt},
        {"version:2.0.0+b1", false, true, mismatch("2.0.0+b1")},
        {"version:2.0", false, true, mismatch("2.0")},
        {"version:1.9.0", true, false, mismatch("1.9.0")}, // whether or not the version is required
        {"timestamp:1700000000\tfile:kestrune.run", false, true, std::string(missing_version)},
        {"timestamp:1700000000\tfile:kestrune.run", true, false, std::nullopt},
        {"the version:2.0.0 is not a field start", false, true, std::string(missing_version)},
    };
    for (const auto& c : cases) {
        // Each case runs minisign once, so the table's size sets the test's cost.
        const auto signature = keys->sign(payload, c.comment, c.legacy);
        // error_text gives nullopt on success, so one comparison covers passing and failing cases.
        EXPECT_EQ(error_text(verify_signature(bytes_of(payload), signature, "2.0.0", keys->pubkey(), c.require)),
                  c.error)
            << c.comment << (c.legacy ? " (legacy)" : " (prehashed)");
    }
}

TEST_F(Signature, RefusesOtherKeysOtherBytesAndBrokenData) {
    const auto good = keys->sign(payload, "version:2.0.0");
    const auto legacy = keys->sign(payload, "version:2.0.0", true);
    // Success is mapped to "verified" so every outcome compares as one string; the announced
    // version is 2.0.0 and require is on.
    const auto verify = [&](const std::string& bytes, const std::string& signature, const std::string& pubkey) {
        return error_text(verify_signature(bytes_of(bytes), signature, "2.0.0", pubkey, true)).value_or("verified");
    };
    EXPECT_EQ(verify(payload, good, keys->pubkey()), "verified");
    EXPECT_EQ(verify(payload, other->sign(payload, "version:2.0.0"), keys->pubkey()),
              "The signature was created with a different key than the one provided");

    std::string tampered = payload;
    // Flipping the lowest bit of one filler byte keeps the length, so only the content differs.
    tampered[100] ^= 1;
    EXPECT_EQ(verify(tampered, good, keys->pubkey()), "The signature verification failed");
    EXPECT_EQ(verify(tampered, legacy, keys->pubkey()), "The signature verification failed");
    // One appended byte is enough for a legacy signature, which covers the bytes themselves rather
    // than their hash.
    EXPECT_EQ(verify(payload + "x", legacy, keys->pubkey()), "The signature verification failed");

    // Decoded signature file: untrusted comment, signature line, trusted comment, global signature.
    const auto decode = [](const std::string& b64) {
        std::string out;
        // Standard base64 decoding. Each character adds 6 bits, and bits starts at -8, so a byte
        // is emitted once 8 bits are held. Four characters give bits -2, 4 (emit, -4), 2 (emit,
        // -6), 0 (emit, -8), i.e. 3 bytes. The loop stops at the first character outside the
        // alphabet, such as '=' padding.
        int value = 0, bits = -8;
        for (char c : b64) {
            const auto at = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
            if (at == std::string::npos) break;
            value = (value << 6) + static_cast<int>(at);
            bits += 6;
            if (bits >= 0) {
                out += static_cast<char>((value >> bits) & 0xFF);
                bits -= 8;
            }
        }
        return out;
    };
    const std::string file = decode(good);
    // The trusted comment is covered by the global signature: changing it fails the check.
    std::string comment_changed = file;
    // A same-length swap keeps the layout intact. Announcing 2.0.1 means the version check would
    // pass, so only the global signature can refuse it.
    comment_changed.replace(comment_changed.find("version:2.0.0"), 13, "version:2.0.1");
    EXPECT_EQ(error_text(verify_signature(bytes_of(payload), base64(comment_changed), "2.0.1", keys->pubkey(), true)),
              "The signature verification failed");

    // The algorithm bytes lead the signature line's base64 ("RU" starts "ED", "RX" something else).
    const auto line_start = file.find('\n') + 1;
    std::string unknown_algorithm = file;
    // The test stops here if the layout is not as expected, before the edit below could land on
    // the wrong bytes.
    ASSERT_EQ(unknown_algorithm.substr(line_start, 2), "RU");
    unknown_algorithm.replace(line_start, 2, "RX");
    EXPECT_EQ(verify(payload, base64(unknown_algorithm), keys->pubkey()), "Unexpected signature algorithm");

    EXPECT_EQ(verify(payload, base64("not a signature file\n"), keys->pubkey()), "Invalid encoding in minisign data");
    EXPECT_EQ(verify(payload, good, base64("untrusted comment: x\nnot a key\n")), "Invalid encoding in minisign data");
    // Only refusal is checked here, not which message names it.
    EXPECT_NE(verify(payload, "%%% not base64", keys->pubkey()), "verified");
    // The explicit length is needed because the literal holds a NUL byte, which would otherwise
    // end the string early.
    const auto not_text = verify(payload, base64(std::string("\xff\xfe\x00\x01", 4)), keys->pubkey());
    EXPECT_NE(not_text.find("base64 string"), std::string::npos) << not_text;
}

} // namespace
