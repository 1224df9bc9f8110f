// Well-formedness and repair of UTF-8 from outside: the forms the standard refuses and how many
// replacement characters each ill-formed run becomes.
#include <ks/base/utf8.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr const char* replacement = "\xEF\xBF\xBD";

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidAndLossyAgreeOnEachForm) {
    const std::string r = replacement;
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last code point
        {"a\xFF"
         "b",
         false, "a" + r + "b"},                     // a byte that never occurs
        {"\x80", false, r},                         // a lone continuation byte
        {"\xC0\xAF", false, r + r},                 // overlong "/"
        {"\xE0\x80\xAF", false, r + r + r},         // overlong in three bytes
        {"\xED\xA0\x80", false, r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r}, // past U+10FFFF
        {"\xE2\x82", false, r},                     // cut short: one subpart, one replacement
        {"\xE2\x82"
         "x",
         false, r + "x"},
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         false, r + "\xC3\xA9"}, // a good sequence right after a cut one
        // Long runs of ASCII, which are looked at a word at a time, around what is not ASCII.
        {std::string(16, 'a') + "\xFF", false, std::string(16, 'a') + r},
        {std::string(13, 'a') + "\x80" + std::string(8, 'c'), false, std::string(13, 'a') + r + std::string(8, 'c')},
        {std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'), true,
         std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b')},
        {std::string(8, 'a') + "\xE2\x82", false, std::string(8, 'a') + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks::utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(ks::utf8::lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(ks::utf8::valid(ks::utf8::lossy(c.bytes)));
    }
}

TEST(Utf8, DecodesWellFormedSequencesAndStopsAtIllFormedOnes) {
    const std::string text = "a\xC3\xA9\xE2\x80\xAF\xF0\x9F\x98\x80\xC0\xA0";
    std::size_t i = 0;
    EXPECT_EQ(ks::utf8::decode(text, i), U'a');
    EXPECT_EQ(ks::utf8::decode(text, i), U'\u00E9');
    EXPECT_EQ(ks::utf8::decode(text, i), U'\u202F');
    EXPECT_EQ(ks::utf8::decode(text, i), U'\U0001F600');
    EXPECT_EQ(i, 10u);
    EXPECT_EQ(ks::utf8::decode(text, i), std::nullopt); // an overlong space is no space
    EXPECT_EQ(i, 10u);
    i = text.size();
    EXPECT_EQ(ks::utf8::decode(text, i), std::nullopt);

    for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u2009', U'\u202F', U'\u3000'})
        EXPECT_TRUE(ks::utf8::white_space(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E'})
        EXPECT_FALSE(ks::utf8::white_space(c)) << static_cast<std::uint32_t>(c);
}

} // namespace
