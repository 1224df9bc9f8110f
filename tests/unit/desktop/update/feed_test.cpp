// The feed check against fake feeds on 127.0.0.1: the endpoint order and what is remembered,
// both document forms, the version order and the platform keys.
#include "update_support.hpp"

#include "fake_http_server.hpp"
#include "ks/desktop/update/feed.hpp"
#include "raw_http_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace update_test;
using namespace ks::desktop::update;
using ks::test::FakeHttpServer;
using ks::test::Reply;

// Its platform keys, as the failure texts show, are tried in order: "linux-x86_64-run" first, then
// "linux-x86_64" without the bundle type.
const Platform run_bundle{"linux", "x86_64", "run"};

// A 200 answer with a JSON content type, the form every good feed reply in these tests takes.
Reply json(std::string body) {
    return {200, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Each call builds a fresh updater, so nothing remembered by one check carries into the next. The
// public key is never used because a check only reads the feed and does not verify a download. If
// the build fails, the expectation fails and the result is null.
std::unique_ptr<Updater> updater_for(const std::vector<std::string>& endpoints, std::string current = "0.1.0",
                                     Platform platform = run_bundle, Limits limits = {}) {
    Settings settings;
    for (const auto& e : endpoints) settings.endpoints.push_back(*ks::url::Url::parse(e));
    settings.pubkey = "unused here";
    settings.require_signed_version = true;
    auto built = Updater::build(std::move(settings), std::move(current), std::move(platform), std::move(limits));
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
}

// Runs one check to its end on the calling thread and returns its result.
CheckResult check(const std::vector<std::string>& endpoints, std::string current = "0.1.0",
                  Platform platform = run_bundle, Limits limits = {}) {
    return run_coroutine(updater_for(endpoints, std::move(current), std::move(platform), std::move(limits))->check());
}

// Folds the three outcomes into one comparable string: the error message, "<no update>" for an
// empty success, or "<update x>" with the release's version. Tables can then give a single
// expected text per case.
std::string failure(const CheckResult& r) {
    if (!r) return r.error().message();
    return !*r ? "<no update>" : "<update " + (*r)->version + ">";
}

// A flat release newer than the default current version 0.1.0. Its download address on port 1 is
// never fetched by a check.
const std::string flat = R"({"version":"0.2.0","url":"http://127.0.0.1:1/k.run","signature":"c2ln"})";

TEST(FeedCheck, AsksTheEndpointsInOrderAndReportsWhatItRemembered) {
    FakeHttpServer a, b;
    FakeHttpServer gone;
    // The address is taken while the server listens, then the server stops, so later requests to
    // it are refused at connect.
    const std::string refused = gone.url("/feed.json");
    gone.stop();
    // The message when no endpoint left anything remembered.
    const std::string fallback = "Could not fetch a valid release JSON from the remote";

    // A refused connection is remembered and the next endpoint asked.
    b.on("GET", "/feed.json", json(flat));
    EXPECT_EQ(failure(check({refused, b.url("/feed.json")})), "<update 0.2.0>");

    // 204: no update, and the next endpoint is not asked.
    a.on("GET", "/feed.json", {204, {}, ""});
    EXPECT_EQ(failure(check({a.url("/feed.json"), b.url("/feed.json")})), "<no update>");
    // The one request is from the first check; the 204 from the first endpoint stopped the second
    // check before it reached this endpoint.
    EXPECT_EQ(b.count("GET", "/feed.json"), 1u);

    // Statuses outside 200-299 are not remembered.
    a.on("GET", "/feed.json", {404, {}, ""});
    b.on("GET", "/feed.json", {500, {}, ""});
    EXPECT_EQ(failure(check({a.url("/feed.json"), b.url("/feed.json")})), fallback);
    // ... and do not replace a transport error remembered before them.
    const auto transport = failure(check({refused, a.url("/feed.json")}));
    EXPECT_NE(transport, fallback);
    EXPECT_NE(transport.find("onnect"), std::string::npos) << transport;

    // A body that is not JSON ends the check at once.
    b.clear_requests();
    a.on("GET", "/feed.json", json("<html>"));
    b.on("GET", "/feed.json", json(flat));
    EXPECT_NE(failure(check({a.url("/feed.json"), b.url("/feed.json")})).find("not JSON"), std::string::npos);
    EXPECT_EQ(b.count("GET", "/feed.json"), 0u);

    // JSON that is no release document is remembered; a later 404 does not replace it.
    a.on("GET", "/feed.json", json(R"({"url":"http://127.0.0.1:1/k.run","signature":"c2ln"})"));
    b.on("GET", "/feed.json", {404, {}, ""});
    // The document parses as JSON but lacks its version, so that error is remembered. The second
    // endpoint's 404 leaves it in place.
    EXPECT_EQ(failure(check({a.url("/feed.json"), b.url("/feed.json")})), "missing field `version`");
    // ... and a later good document wins over it.
    b.on("GET", "/feed.json", json(flat));
    EXPECT_EQ(failure(check({a.url("/feed.json"), b.url("/feed.json")})), "<update 0.2.0>");

    // The request: Accept application/json and the updater's own User-Agent.
    const auto sent = b.requests("GET", "/feed.json").back();
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), Updater::user_agent);
}

TEST(FeedCheck, ReadsBothDocumentFormsAndOrdersVersions) {
    FakeHttpServer feed;
    struct Case {
        const char* document;
        const char* expected; // "<no update>", "<update x>" or the failure text
        const char* current = "0.1.0";
    };
    // The cases show these rules: leading "v"s are dropped ("vv2.0.0" reads as 2.0.0); "name"
    // stands for "version", but both together are a duplicate; the array form gives fields by
    // position; pub_date must be a real RFC 3339 instant (2025-02-29 does not exist); "platforms":
    // null counts as absent, while an object, even an empty one, is used instead of the top-level
    // url; platform keys are case-sensitive.
    const std::vector<Case> cases = {
        {R"({"version":"0.1.0","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<no update>"},
        {R"({"version":"0.0.9","platforms":{"windows-x86_64":{"url":"http://127.0.0.1:1/k","signature":"s"}}})",
         "<no update>"},
        {R"({"version":"0.1.1-beta.1","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<update 0.1.1-beta.1>"},
        {R"({"version":"0.1.0-beta.1","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<no update>"},
        {R"({"version":"1.10.0","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<update 1.10.0>", "1.9.0"},
        {R"({"version":"vv2.0.0","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<update 2.0.0>"},
        {R"({"name":"2.0.0","url":"http://127.0.0.1:1/k.run","signature":"s"})", "<update 2.0.0>"},
        {R"({"name":"2.0.0","version":"2.0.0","url":"http://127.0.0.1:1/k.run","signature":"s"})",
         "duplicate field `version`"},
        {R"(["2.0.0", "notes", "2025-01-31T12:00:00Z", null, "http://127.0.0.1:1/k.run", "s"])", "<update 2.0.0>"},
        {R"({"version":"2.0.0","pub_date":"2025-01-31T12:00:00.5+01:00","url":"http://127.0.0.1:1/k","signature":"s"})",
         "<update 2.0.0>"},
        {R"({"version":"2.0.0","pub_date":"31 January 2025","url":"http://127.0.0.1:1/k","signature":"s"})",
         "invalid value: \"31 January 2025\" is not an RFC 3339 date and time at `pub_date`"},
        {R"({"version":"2.0.0","pub_date":"2025-02-29T12:00:00Z","url":"http://127.0.0.1:1/k","signature":"s"})",
         "invalid value: \"2025-02-29T12:00:00Z\" is not an RFC 3339 date and time at `pub_date`"},
        {R"({"version":"2.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"2.0.0","url":"http://127.0.0.1:1/k"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"2.0.0","platforms":null,"url":"http://127.0.0.1:1/k","signature":"s"})", "<update 2.0.0>"},
        {R"({"version":"2.0.0","platforms":{},"url":"http://127.0.0.1:1/k","signature":"s"})",
         "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64-deb":{"url":"http://127.0.0.1:1/k","signature":"s"}}})",
         "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
        {R"({"version":"2.0.0","platforms":{"Linux-x86_64":{"url":"http://127.0.0.1:1/k","signature":"s"}}})",
         "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
        {R"({"version":"2.0.0","url":"not a url","signature":"s"})",
         "invalid value: \"not a url\" is not an absolute URL at `url`"},
        {R"({"version":2,"url":"http://127.0.0.1:1/k","signature":"s"})",
         "invalid type: integer `2`, expected a version string at `version`"},
    };
    // The same path is registered again for each case, and each check gets a new updater, so each
    // case sees only its own document.
    for (const auto& c : cases) {
        feed.on("GET", "/latest.json", json(c.document));
        EXPECT_EQ(failure(check({feed.url("/latest.json")}, c.current)), c.expected) << c.document;
    }
}

TEST(FeedCheck, ChoosesThePlatformByKeyAndFillsTheTemplate) {
    FakeHttpServer feed;
    feed.on("GET", "/latest.json", json(R"({"version":"0.2.0","notes":"n","platforms":{
                "linux-x86_64":{"url":"http://127.0.0.1:1/generic.run","signature":"generic"},
                "linux-x86_64-deb":["http://127.0.0.1:1/k.deb","deb"],
                "windows-x86_64-msi":{"url":"http://127.0.0.1:1/k.msi","signature":"msi"}}})"));
    // Returns the chosen entry as "url signature", or the failure text when there is no release.
    const auto pick = [&](Platform platform) {
        auto result = check({feed.url("/latest.json")}, "0.1.0", std::move(platform));
        const Release* release = result && *result ? &**result : nullptr;
        return release ? release->download_url + " " + release->signature : failure(result);
    };
    // An exact key with the bundle type wins over the generic one, and an entry may be an array of
    // url and signature.
    EXPECT_EQ(pick({"linux", "x86_64", "deb"}), "http://127.0.0.1:1/k.deb deb");
    // Without a "-run" key the generic key is used. For "unknown" the same happens, since no
    // "-unknown" key exists either.
    EXPECT_EQ(pick({"linux", "x86_64", "run"}), "http://127.0.0.1:1/generic.run generic");
    EXPECT_EQ(pick({"linux", "x86_64", "unknown"}), "http://127.0.0.1:1/generic.run generic");

    // The variables, in the query and (percent-encoded by the URL parser) in the path.
    feed.on("GET", "/linux/x86_64/feed.json", {204, {}, ""});
    // The variables are replaced before the request: {{target}} is linux, {{arch}} is x86_64,
    // {{current_version}} is 1.0.0+build.5 and {{bundle_type}} is run. The path must match the
    // registered /linux/x86_64/feed.json for the 204.
    EXPECT_EQ(failure(check({feed.url("/{{target}}/{{arch}}/feed.json?v={{current_version}}&b={{bundle_type}}")},
                            "1.0.0+build.5")),
              "<no update>");
    const auto sent = feed.requests("GET", "/linux/x86_64/feed.json");
    ASSERT_EQ(sent.size(), 1u);
    // The "+" of the version reaches the server percent-encoded as %2B.
    EXPECT_EQ(sent[0].query, "v=1.0.0%2Bbuild.5&b=run");
}

TEST(FeedCheck, RecognisesTheBundleMark) {
    // A mark counts only with the whole prefix followed by "_DEB" or "_RUN". "MARK_X" has the
    // prefix but no known type, and a prefix one letter short gives "unknown".
    EXPECT_EQ(bundle_type_of_mark("KESTRUNE_BUNDLE_TYPE_MARK_X"), "unknown");
    EXPECT_EQ(bundle_type_of_mark("KESTRUNE_BUNDLE_TYPE_MA_DEB"), "deb");
    EXPECT_EQ(bundle_type_of_mark("KESTRUNE_BUNDLE_TYPE_MA_RUN"), "run");
    EXPECT_EQ(bundle_type_of_mark("KESTRUNE_BUNDLE_TYPE_M_RUN"), "unknown");
    // On the test host the program's own bundle type adds no key, so only target and arch remain.
    EXPECT_EQ(Platform::current().keys(), (std::vector<std::string>{"linux-x86_64"}));
}

// After a successful answer the body is the feed's: when it cannot be read (cut short, over the
// feed's bound) the check ends with the client's error, and later endpoints are not asked. After
// any other answer the body counts for nothing, however large: nothing is remembered for it.
TEST(FeedCheck, ABodyThatFailsAfterASuccessfulAnswerEndsTheCheck) {
    FakeHttpServer a, b;
    b.on("GET", "/feed.json", {404, {}, ""});
    // Announces 100 bytes but sends only a few, so the read of the body ends short.
    ks::test::RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                                "{\"version\":");
    // A document of exactly the feed's bound is read; one byte more is not.
    const auto document_of = [](std::size_t size) {
        // Builds a valid document of exactly `size` bytes: the head, filler, then the two closing
        // characters. For 1 << 20 that is 1048576 bytes, the bound, which is read in full.
        std::string head = R"({"version":"0.2.0","url":"http://127.0.0.1:1/k.run","signature":"c2ln","notes":")";
        return head + std::string(size - head.size() - 2, 'n') + "\"}";
    };
    a.on("GET", "/full.json", json(document_of(1 << 20)));
    // Sent in chunks: the bound then applies to the body as it arrives.
    const std::string over = document_of((1 << 20) + 1);
    // The chunk header takes the size in hexadecimal.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", over.size());
    ks::test::RawHttpServer chunked("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                                    "chunked\r\n\r\n" +
                                    std::string(size) + "\r\n" + over + "\r\n0\r\n\r\n");
    // Announced beyond the bound: refused before the body, still after a successful head.
    ks::test::RawHttpServer announced("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(over.size()) + "\r\n\r\n" + over);
    // 2 << 20 is 2097152 bytes, twice the feed's bound. In hex that is the "200000" chunk size
    // used below, so both 404 answers carry a body far over the bound.
    const std::string two_mib(2 << 20, 'x');
    ks::test::RawHttpServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(two_mib.size()) +
                                    "\r\n\r\n" + two_mib);
    ks::test::RawHttpServer missing_chunked("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
                                            two_mib + "\r\n0\r\n\r\n");
    struct Case {
        std::string first;
        const char* expected;
        bool next_asked = false;
    };
    // Only after the two 404s is the second endpoint asked. A failing body after a 200, or a good
    // document, ends the check there.
    const std::vector<Case> cases = {
        {cut.url("/feed.json"), "partial"},
        {chunked.url("/over.json"), "the response body is larger than 1048576 bytes"},
        {announced.url("/over.json"), "larger than"},
        {a.url("/full.json"), "<update 0.2.0>"},
        {missing.url("/feed.json"), "Could not fetch a valid release JSON from the remote", true},
        {missing_chunked.url("/feed.json"), "Could not fetch a valid release JSON from the remote", true},
    };
    for (const auto& c : cases) {
        b.clear_requests();
        // The second endpoint always answers 404, so it never changes the outcome, only the count
        // of requests it received.
        const auto result = failure(check({c.first, b.url("/feed.json")}));
        EXPECT_NE(result.find(c.expected), std::string::npos) << c.first << ": " << result;
        EXPECT_EQ(b.count("GET", "/feed.json"), c.next_asked ? 1u : 0u) << c.first;
    }
}

// Redirects are followed by the updater itself: at most 10 in a row, and each hop is held to the
// transport rule of the feed's own address.
TEST(FeedCheck, FollowsRedirectsWithinTheirBoundAndTransportRule) {
    FakeHttpServer feed;
    feed.on("GET", "/hop/0", json(flat));
    // Each /hop/i redirects to /hop/(i-1), so /hop/10 needs 10 redirects and reaches the document,
    // while /hop/11 needs 11, one over the bound.
    for (int i = 1; i <= 11; ++i)
        feed.on("GET", "/hop/" + std::to_string(i), {302, {{"Location", "/hop/" + std::to_string(i - 1)}}, ""});
    feed.on("GET", "/away", {302, {{"Location", "http://192.0.2.1/feed.json"}}, ""});
    feed.on("GET", "/ftp", {301, {{"Location", "ftp://127.0.0.1/feed.json"}}, ""});
    feed.on("GET", "/file", {307, {{"Location", "file:///etc/passwd"}}, ""});
    Limits limits;
    // A short connect timeout keeps any case from waiting long on the unreachable address.
    limits.connect_timeout = std::chrono::milliseconds(500);
    struct Case {
        const char* path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/hop/10", "<update 0.2.0>"},
        {"/hop/11", "too many redirects"},
        {"/away", "the address http://192.0.2.1/feed.json uses plain HTTP beyond this machine, which the settings do "
                  "not allow"},
        {"/ftp", "the address ftp://127.0.0.1/feed.json uses the scheme ftp, which the updater does not fetch (only "
                 "https and http)"},
        {"/file", "the address file:///etc/passwd uses the scheme file, which the updater does not fetch (only https "
                  "and http)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(check({feed.url(c.path)}, "0.1.0", run_bundle, limits)), c.expected) << c.path;
}

// The download's bound (200 MB) is kept from the announced length, before any byte of the body;
// an answer that is no success fails with its status, whatever length it announces.
TEST(Download, RefusesABodyAnnouncedBeyondItsBound) {
    // The server sends only a head whose Content-Length is `length`, with no body at all. The feed
    // endpoint of this updater is never asked.
    const auto download = [](const std::string& length, const std::string& status = "200 OK") {
        ks::test::RawHttpServer server("HTTP/1.1 " + status + "\r\nContent-Length: " + length + "\r\n\r\n");
        auto updater = updater_for({"https://updates.example/feed.json"});
        Release release;
        release.download_url = server.url("/k.run");
        auto result = run_coroutine(updater->download(release));
        return !result ? result.error().message() : "<bytes>";
    };
    // 209715200 bytes is 200 × 1024 × 1024. One byte more is refused from the announced length
    // alone.
    EXPECT_EQ(download("209715201"), "the response body is larger than 209715200 bytes");
    const auto at_bound = download("209715200");
    // At the bound the download still fails, since no body arrives, but not for its size.
    EXPECT_EQ(at_bound.find("larger than"), std::string::npos) << at_bound;
    // A non-success status is reported before the announced length is looked at.
    EXPECT_EQ(download("209715201", "404 Not Found"), "`Download request failed with status: 404 Not Found`");
}

} // namespace
