// The sign-in's pure pieces as tables: the start request's query, the forwarded query, the
// readers of the cell's answers, the session cookie and the refusal URL.
#include "parsed_url.hpp"

#include <ks/desktop/sign_in/answers.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>

#include <gtest/gtest.h>

namespace si = ks::desktop::sign_in;

namespace {
using ks::test::url;
} // namespace

// With port 4312, every loopback pair is removed wherever it stood and the other pairs keep their
// order. One loopback=4312 goes last, ahead of any fragment.
TEST(StartRequest, TheQueryIsRebuiltWithOneLoopbackPairLast) {
    // Keys are compared after unescaping and case-sensitively, so the escaped spelling is dropped,
    // while "Loopback" and a key with a trailing space stay. The query is re-serialised: spaces
    // become "+", "~" is escaped, escapes are upper case, a bare key gains "=" and empty pairs
    // vanish.
    const std::pair<const char*, const char*> cases[] = {
        {"https://cell.example/auth/login", "https://cell.example/auth/login?loopback=4312"},
        {"https://cell.example/auth/login?loopback=1&a=b&loopback=2",
         "https://cell.example/auth/login?a=b&loopback=4312"},
        {"https://cell.example/auth/login?%6Coopback=1", "https://cell.example/auth/login?loopback=4312"},
        {"https://cell.example/auth/login?Loopback=1&loopback%20=2",
         "https://cell.example/auth/login?Loopback=1&loopback+=2&loopback=4312"},
        {"https://cell.example/auth/login?x=a%20b&t=~&e=%2f&bare&&z=1#frag",
         "https://cell.example/auth/login?x=a+b&t=%7E&e=%2F&bare=&z=1&loopback=4312#frag"},
    };
    for (const auto& [login, expected] : cases)
        EXPECT_EQ(si::start_request_url(url(login), 4312).href(), expected) << login;
}

// Valid escapes and "+" pass through untouched, and so does a malformed "%zz". Only bytes a query
// may not hold are escaped, such as "#", CR, LF, space, quotes and angle brackets.
TEST(ForwardedQuery, OnlyBytesAQueryMayNotHoldAreEncoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"code=abc&state=x%2Fy", "code=abc&state=x%2Fy"},
        {"", ""},
        {"a=b#frag", "a=b%23frag"},
        {"a=b\r\nX-Injected: 1", "a=b%0D%0AX-Injected:%201"},
        {"q=<\"'>", "q=%3C%22%27%3E"},
        {"u=\xc3\xa9&p=%zz+1", "u=%C3%A9&p=%zz+1"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(si::query_for_forwarding(raw), expected) << raw;
}

// Any status from 300 to 399 counts as a redirect, 304 and 399 included. Location is found
// whatever its case, the first one wins, and an empty value is accepted.
TEST(RedirectTarget, StatusAndLocation) {
    struct Case {
        unsigned status;
        ks::http::Headers headers;
        std::optional<std::string> location;
        std::string error;
    };
    // Outside the 3xx range the error names the status and its reason, with "<unknown status
    // code>" when there is none. A 3xx with no Location, or one holding bytes outside ASCII, gets
    // the "without saying where to go" message.
    const Case cases[] = {
        {302, {{"Location", "https://idp.example/a?b=c"}}, "https://idp.example/a?b=c", ""},
        {303, {{"location", "next"}}, "next", ""},
        {399, {{"Location", "x"}}, "x", ""},
        {304, {{"Location", ""}}, "", ""},
        {302, {{"Location", "first"}, {"Location", "second"}}, "first", ""},
        {200, {{"Location", "x"}}, std::nullopt, "the cell answered 200 OK"},
        {401, {}, std::nullopt, "the cell answered 401 Unauthorized"},
        {299, {}, std::nullopt, "the cell answered 299 <unknown status code>"},
        {302, {}, std::nullopt, "the cell answered without saying where to go"},
        {302,
         {{"Location", "https://caf\xc3\xa9.example/"}},
         std::nullopt,
         "the cell answered without saying where to go"},
    };
    for (const auto& c : cases) {
        ks::http::ClientResponse answer;
        answer.status = c.status;
        answer.headers = c.headers;
        auto target = si::redirect_target(answer);
        if (c.location) {
            ASSERT_TRUE(target) << c.status;
            EXPECT_EQ(*target, *c.location);
        } else {
            ASSERT_FALSE(target) << c.status;
            EXPECT_EQ(target.error().message(), c.error);
        }
    }
}

// Set-Cookie headers are scanned in order, whatever the header name's case. The entry with an
// empty value is skipped, so "third" wins over "fourth".
TEST(AnswerCookie, TheFirstFittingSetCookieValue) {
    const ks::http::Headers four{{"Set-Cookie", "other=1"},
                                 {"Set-Cookie", "ks_sign_in=; Max-Age=0"},
                                 {"set-cookie", "ks_sign_in=third; Path=/; HttpOnly"},
                                 {"Set-Cookie", "ks_sign_in=fourth"}};
    auto found = si::answer_cookie(four, "ks_sign_in");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "third");

    // The name must match exactly once blanks around it are trimmed. The value is split only at
    // its first "=" and kept raw, quotes and escapes included. A pair with no "=", an empty name,
    // or a value with non-ASCII bytes is not taken.
    const std::pair<ks::http::Headers, std::optional<std::string>> cases[] = {
        {{{"Set-Cookie", "ks_sign_in"}, {"Set-Cookie", "=v"}, {"Set-Cookie", "ks_sign_in=\xc3\xa9"}}, std::nullopt},
        {{{"Set-Cookie", "KS_SIGN_IN=v"}}, std::nullopt},
        {{{"Set-Cookie", " \tks_sign_in = a%20b\" ; Path=/"}}, "a%20b\""},
        {{{"Set-Cookie", "ks_sign_in=a=b"}}, "a=b"},
        {{}, std::nullopt},
    };
    for (const auto& [headers, value] : cases) {
        auto cookie = si::answer_cookie(headers, "ks_sign_in");
        EXPECT_EQ(cookie ? std::optional(cookie->value) : std::nullopt, value);
    }
}

// The https origin gets the __Host- prefix and Secure. The domain is the bare host, path is "/",
// and there is no expiry, so the cookie lasts only for the session.
TEST(SessionCookie, NameDomainAndFlagsFollowTheOrigin) {
    auto https = si::session_cookie(url("https://cell.example/"), "v");
    EXPECT_EQ(https.name, "__Host-ks_session");
    EXPECT_EQ(https.value, "v");
    EXPECT_EQ(https.domain, "cell.example");
    EXPECT_EQ(https.path, "/");
    EXPECT_EQ(https.http_only, true);
    EXPECT_EQ(https.same_site, ks::shell::SameSite::Lax);
    EXPECT_EQ(https.secure, true);
    EXPECT_FALSE(https.expires);
    EXPECT_FALSE(https.max_age);

    auto local = si::session_cookie(url("http://localhost:8080/"), "v");
    EXPECT_EQ(local.name, "ks_session");
    EXPECT_EQ(local.domain, "localhost");
    EXPECT_FALSE(local.secure); // absent, not false

    // The web view matches an IPv6 host without its brackets.
    EXPECT_EQ(si::session_cookie(url("http://[::1]:3000/"), "v").domain, "::1");
    EXPECT_EQ(si::sign_in_cookie_name(url("https://cell.example/")), "__Host-ks_sign_in");
    // The prefix needs the scheme to be exactly "https"; "httpsx" gets the plain name.
    EXPECT_EQ(si::sign_in_cookie_name(url("httpsx://cell.example/")), "ks_sign_in");
}

// The origin's port is kept, and the code goes in the refused query pair on the /sign-in path.
TEST(RefusedUrl, TheCellsSignInPageWithTheCode) {
    EXPECT_EQ(si::refused_url(url("https://cell.example:8443/"), "no_email").href(),
              "https://cell.example:8443/sign-in?refused=no_email");
}

// The cutoff is 600 seconds after the start: 599 999 ms is still fresh, and 600 s is stale.
TEST(Freshness, SixHundredSecondsExactlyIsStale) {
    // An arbitrary steady-clock instant, far enough from the epoch that start - 1s is valid.
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(100));
    ks::desktop::Waiting w{url("https://cell.example/"), url("https://cell.example/auth/login"), "s", start, 1};
    using namespace std::chrono_literals;
    EXPECT_TRUE(si::is_fresh(w, start + 599999ms));
    EXPECT_FALSE(si::is_fresh(w, start + 600s));
    EXPECT_TRUE(si::is_fresh(w, start - 1s)); // a clock before the start counts as no time
}
