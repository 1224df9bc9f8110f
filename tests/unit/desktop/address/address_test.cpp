/*
 * Table tests for parse_address, which turns typed server text into a normalized origin or a typed
 * error, and for is_local_host, which judges a bare host string. A success is checked through
 * href() and a failure through the error's reason() word, so one expected column serves both. In
 * the tables, http is accepted for loopback and local-name hosts and refused as insecure
 * elsewhere.
 */
#include <ks/desktop/address.hpp>

#include <gtest/gtest.h>

#include <string>

using ks::desktop::AddressError;
using ks::desktop::is_local_host;
using ks::desktop::parse_address;

// The rows show the normalization: surrounding whitespace, including non-breaking and ideographic
// spaces and line separators, is trimmed; a missing scheme becomes https, even for localhost:3000;
// scheme and host are lowercased, default ports are dropped, and path, query and fragment are cut
// away. Any user name or password, even empty as in ":@", makes the text invalid, while a lone "@"
// is accepted.
TEST(Address, TypedTextsAndTheirResults) {
    struct Case {
        std::string typed;
        std::string expected; // the address, or "empty", "invalid", "insecure"
    };
    const Case cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"\t\n\u00A0\u3000", "empty"},
        {"team", "https://team.kestrune.app/"},
        {"  team\u00A0", "https://team.kestrune.app/"},
        {"cell.example", "https://cell.example/"},
        {"\u2003cell.example\u2028\r\n", "https://cell.example/"},
        {"cell.example:8443/app?x=1", "https://cell.example:8443/"},
        {"HTTPS://Cell.Example:443/", "https://cell.example/"},
        {"https://cell.example/app#top", "https://cell.example/"},
        {"localhost:3000", "https://localhost:3000/"},
        {"http://localhost:3000/x", "http://localhost:3000/"},
        {"http://127.1:8080", "http://127.0.0.1:8080/"},
        {"http://0x7f.1", "http://127.0.0.1/"},
        {"http://[::1]:5173", "http://[::1]:5173/"},
        {"http://dev.test", "http://dev.test/"},
        {"http://app.localhost:80", "http://app.localhost/"},
        {"http://localhost.", "http://localhost./"},
        {"http://LOCALHOST", "http://localhost/"},
        {"http://127.200.3.4", "http://127.200.3.4/"},
        {"https://bücher.example", "https://xn--bcher-kva.example/"},
        {"https://☃.example", "https://xn--n3h.example/"},
        {"xn--n3h.example", "https://xn--n3h.example/"},
        {"-bücher.example", "https://xn---bcher-4ya.example/"},
        {"bücher-.example", "https://xn--bcher--3ya.example/"},
        {"bücher.ab--cd.example", "https://xn--bcher-kva.ab--cd.example/"},
        {"üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example",
         "https://xn--tdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/"},
        {"https://xn--a.example", "invalid"},
        {"http://cell.example", "insecure"},
        {"http://localhost.example", "insecure"},
        {"http://mylocalhost", "insecure"},
        {"http://[::ffff:127.0.0.1]", "insecure"},
        {"http://128.0.0.1", "insecure"},
        {"http://user@localhost:3000", "invalid"},
        {"http://user@cell.example", "invalid"},
        {"https://:secret@cell.example", "invalid"},
        {"https://user@cell.example", "invalid"},
        {"https://user:@cell.example", "invalid"},
        {"https://:@cell.example", "invalid"},
        // The parser skips extra slashes before the authority, so the password is there too.
        {"https:///:@cell.example", "invalid"},
        {"https:////:@cell.example", "invalid"},
        {"https://@cell.example", "https://cell.example/"},
        {"https://cell.example/:@x", "https://cell.example/"},
        {"ftp://cell.example", "invalid"},
        {"mailto://x", "invalid"},
        {"kestrune://app/", "invalid"},
        {"two words", "invalid"},
        {"cell .example", "invalid"},
        {"cell?next=://x", "invalid"},
        {"https://", "invalid"},
        {"https://cell.example:99999", "invalid"},
    };
    for (const auto& c : cases) {
        // Names the typed text in any failure, since every row fails from the same lines.
        SCOPED_TRACE("typed: \"" + c.typed + "\"");
        const auto result = parse_address(c.typed);
        // On success only href() is read; on failure only error() is.
        if (result) {
            EXPECT_EQ(result->href(), c.expected);
        } else {
            EXPECT_EQ(result.error().reason(), c.expected);
        }
    }
}

// The error keeps the input with surrounding whitespace, U+00A0 included, removed, and equality
// compares kind and text; whitespace alone gives Empty with an empty text.
TEST(Address, ErrorsCarryTheTrimmedText) {
    EXPECT_EQ(parse_address("  http://cell.example \t").error(),
              (AddressError{AddressError::Kind::Insecure, "http://cell.example"}));
    EXPECT_EQ(parse_address("\u00A0two words\u00A0").error(), (AddressError{AddressError::Kind::Invalid, "two words"}));
    EXPECT_EQ(parse_address(" \u00A0 ").error(), (AddressError{AddressError::Kind::Empty, ""}));
}

TEST(Address, LocalHosts) {
    struct Case {
        const char* host;
        bool local;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost..", true},
        {"a.b.localhost", true},
        {"dev.test", true},
        {"dev.test.", true},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"[::1]", true},
        {"::1", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"mylocalhost", false},
        {"localhost.example", false},
        {"test", false},
        {"attest", false},
        {"128.0.0.1", false},
        {"[::ffff:7f00:1]", false},
        {"[::2]", false},
        {"127.1", false},
        {"127.0.0.01", false},
        {"127.0.0.1.5", false},
        {"", false},
        {"cell.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}
