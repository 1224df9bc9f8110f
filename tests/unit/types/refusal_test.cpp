// The keyed check of the cell's refusals, against proofs made by an independent HMAC.
#include "fake_cell.hpp"

#include <ks/types/refusal.hpp>

#include <gtest/gtest.h>

namespace refusal = ks::types::refusal;

namespace {

const std::string label = "kestrune-desktop-sign-in-refusal-v1";
const std::string secret = "signin-cookie-value";
const std::string uuid = "6f1c2a9e4b7d4e0f8a3b2c1d0e9f8a7b";
const std::string hyphenated = "6f1c2a9e-4b7d-4e0f-8a3b-2c1d0e9f8a7b";

// Proofs come from the independent HMAC in the test helper, bound to the label, secret, attempt id
// and code.
std::string proof(const std::string& code, const std::string& key = secret, const std::string& id = uuid) {
    return ks::test::refusal_proof(label, key, id, code);
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST(Refusal, EveryCodeWithItsProofYieldsItsReason) {
    // Pins the table size so the loop below covers every reason.
    ASSERT_EQ(refusal::reasons.size(), 13u);
    for (const auto& [reason, code] : refusal::reasons) {
        const std::string c(code);
        // The proof is made over the plain 32-digit id but checked against the hyphenated one, so
        // forms of one id are equivalent.
        EXPECT_EQ(refusal::verify(label, secret, hyphenated, c, proof(c)), reason) << c;
        EXPECT_EQ(refusal::code(reason), code);
    }
}

TEST(Refusal, CodesCountOnlyWhenWrittenExactly) {
    // Each code gets a valid proof of its own, so a failure here comes from the code not being
    // written exactly as in the table.
    for (const std::string& code : std::vector<std::string>{"FAILED", "Failed", "failed ", "no-email", "", "unknown"})
        EXPECT_FALSE(refusal::verify(label, secret, uuid, code, proof(code))) << code;
}

TEST(Refusal, ProofDigitsInEitherCaseAndMalformedProofs) {
    const std::string good = proof("expired");
    std::string mixed = good;
    // Upper-cases every even-indexed character, giving a proof in mixed case.
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    for (const auto& p : {good, upper(good), mixed})
        EXPECT_EQ(refusal::verify(label, secret, uuid, "expired", p), refusal::Reason::Expired) << p;

    std::string with_g = good;
    // A non-hex digit in an otherwise full-length proof.
    with_g[10] = 'g';
    // One or two digits short, two extra, empty, and a leading sign or space in place of a digit
    // are all refused.
    const std::string refused[] = {good.substr(0, 63),   good.substr(0, 62),  good + "00", "", with_g,
                                   "+" + good.substr(1), " " + good.substr(1)};
    for (const auto& p : refused) EXPECT_FALSE(refusal::verify(label, secret, uuid, "expired", p)) << p;
}

TEST(Refusal, TheFourFormsOfOneUuidShareOneProof) {
    const std::string p = proof("access_denied");
    // Accepted forms: 32 plain digits, hyphenated, braced hyphenated, and a "urn:uuid:" prefix in
    // any case with digits in either case.
    for (const std::string& form : std::vector<std::string>{uuid, hyphenated, "{" + hyphenated + "}",
                                                            "URN:UUID:" + upper(hyphenated), "urn:Uuid:" + hyphenated})
        EXPECT_EQ(refusal::verify(label, secret, form, "access_denied", p), refusal::Reason::AccessDenied) << form;

    // Each is refused even with a proof valid for the real id.
    const std::string not_uuids[] = {
        "6f1c2a9e4-b7d-4e0f-8a3b-2c1d0e9f8a7b", // a hyphen one place off
        uuid + "abcd",                          // 36 characters without hyphens
        "{" + uuid + "}",                       // braces around the 32-digit form
        "urn:uuid:" + uuid,
        uuid.substr(1) + "g",
        "",
    };
    for (const auto& form : not_uuids) EXPECT_FALSE(refusal::verify(label, secret, form, "access_denied", p)) << form;
}

TEST(Refusal, AProofBindsSecretAttemptCodeAndLabel) {
    const std::string p = proof("read_only");
    EXPECT_TRUE(refusal::verify(label, secret, uuid, "read_only", p));
    EXPECT_FALSE(refusal::verify(label, "another secret", uuid, "read_only", p));
    // A different attempt id.
    EXPECT_FALSE(refusal::verify(label, secret, "00000000000000000000000000000000", "read_only", p));
    EXPECT_FALSE(refusal::verify(label, secret, uuid, "suspended", p));
    // Changing only the label's trailing part breaks the proof, so the label is bound too.
    EXPECT_FALSE(refusal::verify("kestrune-desktop-sign-in-refusal-v2", secret, uuid, "read_only", p));
    // An empty secret is no special case.
    EXPECT_TRUE(refusal::verify(label, "", uuid, "read_only", proof("read_only", "")));
}
