#include <ks/base/url.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ks::url::HostKind;
using ks::url::Url;

namespace {

struct ParseCase {
    const char* input;
    const char* base; // nullptr: parsed as an absolute URL
    const char* href; // nullptr: the text must not parse
};

std::optional<Url> parse(const ParseCase& c) {
    if (c.base == nullptr) return Url::parse(c.input);
    auto base = Url::parse(c.base);
    if (!base) return std::nullopt;
    return Url::parse(c.input, *base);
}

} // namespace

TEST(Url, ParsesAndSerializesLikeABrowser) {
    const ParseCase cases[] = {
        // scheme and host case, default ports, the root path
        {"HTTPS://Cell.Example:443/", nullptr, "https://cell.example/"},
        {"http://cell.example:80", nullptr, "http://cell.example/"},
        {"http://cell.example:0080/x", nullptr, "http://cell.example/x"},
        {"https://cell.example:80", nullptr, "https://cell.example:80/"},
        {"ws://a.example:80/", nullptr, "ws://a.example/"},
        {"wss://a.example:443/", nullptr, "wss://a.example/"},
        {"ftp://a.example:21/", nullptr, "ftp://a.example/"},
        {"https://cell.example:8443/app?x=1#top", nullptr, "https://cell.example:8443/app?x=1#top"},
        {"https://a.example:65536/", nullptr, nullptr},
        {"https://a.example:12x/", nullptr, nullptr},
        {"https://a.example:/", nullptr, "https://a.example/"},
        // white space around, tabs and line feeds inside
        {"  \t https://a.example/ \n", nullptr, "https://a.example/"},
        {"https://a.ex\tam\nple/", nullptr, "https://a.example/"},
        // special schemes: backslashes, missing or extra slashes
        {"https:\\\\a.example\\x\\y", nullptr, "https://a.example/x/y"},
        {"https:a.example", nullptr, "https://a.example/"},
        {"https:///a.example", nullptr, "https://a.example/"},
        {"https://", nullptr, nullptr},
        {"https://:443", nullptr, nullptr},
        // IDNA
        {"https://bücher.example", nullptr, "https://xn--bcher-kva.example/"},
        {"https://BÜCHER.example", nullptr, "https://xn--bcher-kva.example/"},
        {"https://b%C3%BCcher.example/", nullptr, "https://xn--bcher-kva.example/"},
        {"https://xn--bcher-kva.example", nullptr, "https://xn--bcher-kva.example/"},
        // UTS #46 without hyphen checks, STD3 rules or DNS lengths, as browsers read hosts
        {"https://☃.example/", nullptr, "https://xn--n3h.example/"},
        {"https://xn--n3h.example/", nullptr, "https://xn--n3h.example/"},
        {"https://XN--N3H.Example/", nullptr, "https://xn--n3h.example/"},
        {"https://-bücher.example/", nullptr, "https://xn---bcher-4ya.example/"},
        {"https://bücher-.example/", nullptr, "https://xn--bcher--3ya.example/"},
        {"https://bücher.ab--cd.example/", nullptr, "https://xn--bcher-kva.ab--cd.example/"},
        {"https://ab--cd.xn--n3h/", nullptr, "https://ab--cd.xn--n3h/"},
        {"https://üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example/", nullptr,
         "https://xn--tdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/"},
        {"https://faß.example/", nullptr, "https://xn--fa-hia.example/"},
        {"https://ＥＸＡＭＰＬＥ.com/", nullptr, "https://example.com/"},
        {"https://a。b/", nullptr, "https://a.b/"},
        {"https://%F0%9F%92%A9.example/", nullptr, "https://xn--ls8h.example/"},
        {"https://a­b/", nullptr, "https://ab/"},
        {"https://­/", nullptr, nullptr},
        {"https://xn--a.example/", nullptr, nullptr},
        {"https://a.xn--/", nullptr, nullptr},
        {"https://a‍b.example/", nullptr, nullptr},
        // the Bidi rule: a right-to-left label holds no left-to-right letter and starts with a
        // right-to-left one; beside such a label, a left-to-right label starts with a letter
        {"https://אב.example/", nullptr, "https://xn--4dbc.example/"},
        {"https://א1.example/", nullptr, "https://xn--1-zhc.example/"},
        {"https://a.אב/", nullptr, "https://a.xn--4dbc/"},
        {"https://aא.example/", nullptr, nullptr},
        {"https://אa.example/", nullptr, nullptr},
        {"https://1א.example/", nullptr, nullptr},
        {"https://0a.אב/", nullptr, nullptr},
        {"https://0a.xn--4dbc/", nullptr, nullptr},
        {"https://%ff.example/", nullptr, nullptr},
        {"https://two words.example", nullptr, nullptr},
        {"https://a%20b.example", nullptr, nullptr},
        {"https://a<b.example", nullptr, nullptr},
        // IPv4 forms
        {"http://127.1:8080", nullptr, "http://127.0.0.1:8080/"},
        {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"http://2130706433/", nullptr, "http://127.0.0.1/"},
        {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
        {"http://127.0.0.1./", nullptr, "http://127.0.0.1/"},
        {"http://192.168.0.257/", nullptr, nullptr},
        {"http://1.2.3.4.5/", nullptr, nullptr},
        {"http://example.123/", nullptr, nullptr},
        {"http://4294967296/", nullptr, nullptr},
        {"http://1.2.3.09/", nullptr, nullptr},
        // IPv6
        {"http://[::1]:5173", nullptr, "http://[::1]:5173/"},
        {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/"},
        {"http://[1:0::]/", nullptr, "http://[1::]/"},
        {"http://[::1/", nullptr, nullptr},
        {"http://[::1%25eth0]/", nullptr, nullptr},
        {"http://[zz::1]/", nullptr, nullptr},
        // user information
        {"https://user:pa ss@a.example/", nullptr, "https://user:pa%20ss@a.example/"},
        {"https://:@a.example/", nullptr, "https://a.example/"},
        {"https://user@/", nullptr, nullptr},
        // paths
        {"https://a.example/a/./b/../c", nullptr, "https://a.example/a/c"},
        {"https://a.example/a/%2e%2E/b", nullptr, "https://a.example/b"},
        {"https://a.example/../..", nullptr, "https://a.example/"},
        {"https://a.example/a/..", nullptr, "https://a.example/"},
        {"https://a.example/a b/ü?q r#f g", nullptr, "https://a.example/a%20b/%C3%BC?q%20r#f%20g"},
        {"https://a.example/?'", nullptr, "https://a.example/?%27"},
        {"https://a.example/%zz", nullptr, "https://a.example/%zz"},
        // other schemes
        {"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
        {"kestrune://app/index.html", nullptr, "kestrune://app/index.html"},
        {"Custom://Host/A/../B", nullptr, "custom://Host/B"},
        {"x://", nullptr, "x://"},
        {"file:///tmp/x", nullptr, "file:///tmp/x"},
        {"file://localhost/tmp", nullptr, "file:///tmp"},
        {"cell.example", nullptr, nullptr},
        {"cell?next=://x", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"1http://a.example", nullptr, nullptr},
        // joins
        {"/auth/providers", "https://cell.example/", "https://cell.example/auth/providers"},
        {"/auth/providers", "https://cell.example:8443/app/x?y#z", "https://cell.example:8443/auth/providers"},
        {"c", "https://a.example/x/y", "https://a.example/x/c"},
        {"../c", "https://a.example/x/y/z", "https://a.example/x/c"},
        {"../../../c", "https://a.example/x/y", "https://a.example/c"},
        {"?q=1", "https://a.example/x/y?old#f", "https://a.example/x/y?q=1"},
        {"#top", "https://a.example/x?q", "https://a.example/x?q#top"},
        {"", "https://a.example/x?q#f", "https://a.example/x?q"},
        {"//other.example/p", "https://a.example/x", "https://other.example/p"},
        {"\\\\other.example\\p", "https://a.example/x", "https://other.example/p"},
        {"https:c", "https://a.example/x/y", "https://a.example/x/c"},
        {"http://b.example/", "https://a.example/x", "http://b.example/"},
        {"sign-in?x=1", "https://a.example/", "https://a.example/sign-in?x=1"},
        {"index.html?view=folders", "kestrune://app/", "kestrune://app/index.html?view=folders"},
        {"#x", "mailto:a@b", "mailto:a@b#x"},
        {"x", "mailto:a@b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : std::string()));
        const auto url = parse(c);
        if (c.href == nullptr) {
            EXPECT_FALSE(url.has_value()) << url->href();
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->href(), c.href);
            // The serialization reads back to itself.
            const auto again = Url::parse(url->href());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->href(), url->href());
        }
    }
}

// An empty password leaves no trace in the serialization; the parser still tells it was given.
TEST(Url, TellsAPasswordWasGiven) {
    const std::pair<const char*, bool> cases[] = {
        {"https://:@a.example/", true},    {"https:///:@a.example/", true},  {"https:\\\\:@a.example/", true},
        {"https://u:p@a.example/", true},  {"https://u:@a.example/", true},  {"https://@a.example/", false},
        {"https://u@a.example/", false},   {"https://a.example/:@x", false}, {"https://a.example?:@x", false},
        {"https://a.example:443/", false},
    };
    for (const auto& [text, given] : cases) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->password_given(), given) << text;
    }
}

TEST(Url, GivesItsParts) {
    auto u = Url::parse("https://us%20er:pw@Cell.Example:8443/a/b?x=1&y=2#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_EQ(u->username(), "us%20er");
    EXPECT_EQ(u->password(), "pw");
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->host(), "cell.example");
    EXPECT_EQ(u->host_kind(), HostKind::Domain);
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/a/b");
    EXPECT_EQ(u->query(), "x=1&y=2");
    EXPECT_EQ(u->fragment(), "frag");

    auto plain = Url::parse("https://cell.example");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->port());
    EXPECT_EQ(ks::url::default_port(plain->scheme()), 443);
    EXPECT_FALSE(plain->query());
    EXPECT_FALSE(plain->fragment());
    EXPECT_FALSE(plain->has_credentials());

    auto empty_query = Url::parse("https://cell.example/?#");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query(), "");
    EXPECT_EQ(empty_query->fragment(), "");

    auto v6 = Url::parse("http://[::1]:5173/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->hostname(), "::1");
    EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), HostKind::Ipv4);
    EXPECT_EQ(Url::parse("custom://Host/")->host_kind(), HostKind::Opaque);
    auto mail = Url::parse("mailto:a@b.example");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->host_kind(), HostKind::None);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->path(), "a@b.example");
    EXPECT_FALSE(ks::url::default_port(mail->scheme()));
}

TEST(Url, OriginsAndSameOrigin) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://Cell.Example:443/x?y#z", "https://cell.example"},
        {"http://localhost:3000/auth/login", "http://localhost:3000"},
        {"http://[::1]:5173/", "http://[::1]:5173"},
        {"https://user:pw@a.example/", "https://a.example"},
        {"ws://a.example:8080/", "ws://a.example:8080"},
        {"kestrune://app/index.html", "null"},
        {"file:///tmp/x", "null"},
        {"data:text/plain,x", "null"},
        {"blob:https://a.example:8443/1234", "https://a.example:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = Url::parse(c.url);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->origin().serialize(), c.origin);
    }
    auto origin_url = Url::parse("https://cell.example:8443/app")->origin().to_url();
    ASSERT_TRUE(origin_url);
    EXPECT_EQ(origin_url->href(), "https://cell.example:8443/");
    EXPECT_FALSE(Url::parse("mailto:x")->origin().to_url());

    const auto same = [](const char* a, const char* b) { return ks::url::same_origin(*Url::parse(a), *Url::parse(b)); };
    EXPECT_TRUE(same("https://cell.example/", "https://CELL.example:443/auth/login?x"));
    EXPECT_TRUE(same("http://127.1:80/", "http://127.0.0.1/"));
    EXPECT_FALSE(same("https://cell.example/", "http://cell.example/"));
    EXPECT_FALSE(same("https://cell.example/", "https://cell.example:8443/"));
    EXPECT_FALSE(same("https://cell.example/", "https://www.cell.example/"));
    EXPECT_FALSE(same("kestrune://app/a", "kestrune://app/a")); // opaque origins are never the same
}

TEST(Url, AuthorityOriginNamesCustomSchemesToo) {
    const std::pair<const char*, const char*> cases[] = {
        {"kestrune://app/index.html?view=x", "kestrune://app"},
        {"kestrune://app:8080/", "kestrune://app:8080"},
        {"HTTPS://Cell.Example:443/x", "https://cell.example"},
        {"http://[::1]:5173/", "http://[::1]:5173"},
        {"mailto:a@b.example", ""},
        {"data:text/plain,x", ""},
    };
    for (const auto& [text, origin] : cases) {
        SCOPED_TRACE(text);
        auto u = Url::parse(text);
        ASSERT_TRUE(u);
        EXPECT_EQ(ks::url::authority_origin(*u), origin);
    }
}

TEST(Url, LoopbackHostsNameThisMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost/", true},
        {"http://LOCALHOST:1/", true},
        {"https://localhost./", false},
        {"http://app.localhost/", false},
        {"http://127.0.0.1:4000/", true},
        {"http://127.255.255.254/", true},
        {"http://127.1/", true}, // read as 127.0.0.1
        {"http://128.0.0.1/", false},
        {"http://[::1]:5173/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::2]/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"ws://127.0.0.1:4000/", true},
        {"ftp://localhost/", true},
        {"custom://localhost/x", true}, // an opaque host, matched as exact text
        {"custom://LOCALHOST/x", false},
        {"custom://127.0.0.1/x", false},
        {"https://cell.example/", false},
        {"mailto:x@localhost", false},
        {"file:///tmp/x", false},
    };
    for (const auto& [text, loopback] : cases) {
        SCOPED_TRACE(text);
        auto u = Url::parse(text);
        ASSERT_TRUE(u);
        EXPECT_EQ(ks::url::is_loopback_host(*u), loopback);
    }
}

TEST(Url, FormEncodedQueries) {
    // The byte serializer keeps only letters, digits and *-._; a space is "+".
    EXPECT_EQ(ks::url::form_urlencode("signing-in"), "signing-in");
    EXPECT_EQ(ks::url::form_urlencode("a b&c=d/é~!*._-"), "a+b%26c%3Dd%2F%C3%A9%7E%21*._-");

    auto page = Url::parse("kestrune://app/index.html");
    ASSERT_TRUE(page);
    page->append_query_pair("view", "signing-in");
    page->append_query_pair("attempt", "12");
    EXPECT_EQ(page->href(), "kestrune://app/index.html?view=signing-in&attempt=12");

    auto with_query = Url::parse("https://cell.example/auth/login?returnTo=%2Fx");
    ASSERT_TRUE(with_query);
    with_query->append_query_pair("loopback", "41234");
    EXPECT_EQ(with_query->href(), "https://cell.example/auth/login?returnTo=%2Fx&loopback=41234");

    auto bare = Url::parse("https://cell.example/x?#f");
    bare->append_query_pair("a", "1");
    EXPECT_EQ(bare->href(), "https://cell.example/x?a=1#f");

    const auto pairs = Url::parse("https://a.example/?a=1&b=x+y%20z&&c&d=%zz&e=%C3%A9&a=2&f=%FF")->query_pairs();
    const ks::url::QueryPairs expected{{"a", "1"}, {"b", "x y z"}, {"c", ""},      {"d", "%zz"},
                                       {"e", "é"}, {"a", "2"},     {"f", "\uFFFD"}};
    EXPECT_EQ(pairs, expected);

    auto u = Url::parse("https://a.example/p?old=1#f");
    u->set_query_pairs({{"k", "v w"}, {"ü", "&"}});
    EXPECT_EQ(u->href(), "https://a.example/p?k=v+w&%C3%BC=%26#f");
    u->set_query_pairs({});
    EXPECT_EQ(u->href(), "https://a.example/p#f");
    u->set_fragment(std::nullopt);
    u->set_path("/a/../b c");
    EXPECT_EQ(u->href(), "https://a.example/b%20c");
}
