// Well-formedness and repair of UTF-8 from outside: the forms the standard refuses and how many
// replacement characters each ill-formed run becomes.
#include <ks/base/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidAndLossyAgreeOnEachForm) {
    const std::string r = kReplacement;
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},        // U+10FFFF, the last code point
        {"a\xFF" "b", false, "a" + r + "b"},                    // a byte that never occurs
        {"\x80", false, r},                                     // a lone continuation byte
        {"\xC0\xAF", false, r + r},                             // overlong "/"
        {"\xE0\x80\xAF", false, r + r + r},                     // overlong in three bytes
        {"\xED\xA0\x80", false, r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},             // past U+10FFFF
        {"\xE2\x82", false, r},                                 // cut short: one subpart, one replacement
        {"\xE2\x82" "x", false, r + "x"},
        {"\xF0\x9F\x98" "\xC3\xA9", false, r + "\xC3\xA9"},     // a good sequence right after a cut one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks::utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(ks::utf8::lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(ks::utf8::valid(ks::utf8::lossy(c.bytes)));
    }
}

} // namespace
