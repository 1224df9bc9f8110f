// The configuration values that the rest of the program and the update server rely on.
#include "ks/base/url.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/update/semver.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace config = ks::desktop::config;

// EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes. For 8
// characters ending in "==" it returns 6, and the resize cuts that to 4.
std::string base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative result means the input was not valid base64, and an empty string is returned.
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

TEST(Config, ContextCarriesTheIdentityAndTheShippedUpdaterSettings) {
    // The context is built from the embedded page table, which holds the five UI files served by
    // the pages tests.
    const config::Context context = config::build_context(ks::desktop::pages::PageTable::embedded());
    EXPECT_EQ(context.config.product_name, "Kestrune");
    EXPECT_EQ(context.config.identifier, "app.kestrune.desktop");
    EXPECT_EQ(context.config.content_security_policy, config::content_security_policy);
    EXPECT_EQ(context.package.name, "Kestrune");
    EXPECT_EQ(context.package.package_name, "ks-desktop");
    EXPECT_EQ(context.package.version.to_string(), "0.1.0");
    EXPECT_EQ(context.package.description.size(), 109u);
    ASSERT_TRUE(context.pages);
    EXPECT_EQ(context.pages->entries().size(), 5u);

    // The updater reads exactly three members, in this order.
    ASSERT_EQ(context.config.plugins.size(), 1u);
    const auto& updater = context.config.plugins.at("updater");
    std::vector<std::string> keys;
    for (const auto& [key, value] : updater.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion"}));
    // The updater must require a signed version.
    EXPECT_EQ(updater["requireSignedVersion"], true);

    ASSERT_EQ(updater["endpoints"].size(), 1u);
    // There is exactly one endpoint: an https URL on a domain host, with a fixed path and no
    // query.
    const auto endpoint = ks::url::Url::parse(updater["endpoints"][0].get<std::string>());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme(), "https");
    EXPECT_EQ(endpoint->host_kind(), ks::url::HostKind::Domain);
    EXPECT_EQ(endpoint->path(), "/feeds/desktop/latest.json");
    EXPECT_FALSE(endpoint->query());
}

TEST(Config, PublicKeyIsAMinisignPublicKeyFile) {
    // The configured key decodes to a two-line file: an untrusted comment, then the key line with
    // its newline.
    const std::string file = base64_decode(config::update_pubkey);
    const auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string comment = file.substr(0, newline);
    const std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
    ASSERT_TRUE(key_line.ends_with("\n"));

    // "Ed", the 8-byte key id, the 32-byte Ed25519 key.
    const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
    // The key is 42 bytes: 2 for the signature, 8 for the key id and 32 for the Ed25519 key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key id as hexadecimal of the little-endian number.
    char id[17];
    // The loop reads key[9] down to key[2], so the id bytes come out as hex in reverse order. Each
    // call may write 3 bytes, and the next pair of digits overwrites the NUL.
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(key[2 + 7 - i]));
    EXPECT_EQ(comment.substr(comment.size() - 16), id);
}

TEST(Config, WindowIconIsTheMarkAt256Pixels) {
    const auto png = config::window_icon_png();
    // The first 24 bytes cover the PNG signature, the IHDR length and type, and the width and
    // height.
    ASSERT_GT(png.size(), 24u);
    const std::string head(reinterpret_cast<const char*>(png.data()), 24);
    EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(head.substr(12, 4), "IHDR");
    // be32 reads four bytes as a big-endian number, the byte order PNG uses for the width at 16
    // and the height at 20.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
               std::uint32_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
}

TEST(Semver, ReadsTheSemanticVersionGrammar) {
    const auto v = ks::desktop::update::semver::parse("1.20.3-beta.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, "beta.1");
    EXPECT_EQ(v->build, "build.5");
    EXPECT_EQ(v->to_string(), "1.20.3-beta.1+build.5");
    // Rejected: missing or extra parts, leading zeros in numbers and in numeric pre-release parts,
    // empty pre-release or build parts, empty dot parts, a v prefix, trailing space, a sign, and a
    // major part too large to fit.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3",
                            "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"})
        EXPECT_FALSE(ks::desktop::update::semver::parse(bad)) << bad;
    // Leading zeros are allowed in build metadata.
    EXPECT_TRUE(ks::desktop::update::semver::parse("1.2.3+001"));
}

} // namespace
