// The model-credential broker against a fake organization: the order of its checks, the
// session ids, the grant cache, and every kind of answer of the organization.
#include "local_fixture.hpp"
#include "raw_http_server.hpp"

#include <ks/local/credentials.hpp>
#include <ks/local/grant.hpp>

#include <ctime>

using ks::test::FakeHttpServer;
using ks::test::LocalApi;
using ks::test::Reply;

namespace {

// Tests the model-credential broker behind /v1/model-credential against a fake organization
// server. The Broker fixture connects the service to that server, binds the fixture folder to
// project p, and has the organization's route answer with a grant. A request meets the caller
// check, the connection check, the folder binding, the session id form and the session token in
// that order, before the organization is asked. The organization's answers map to 200, 401 or 502.
// Good grants are kept in the connection's cache, and a set_origin empties that cache. The
// GrantRecords tests cover DateTime parsing and writing and the grant's JSON text.
const std::string session_id = "session-0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string route = "/api/desktop/model-credential";

// Writes a time point as UTC to the second with a Z, so that grant expiries can be set relative to
// the manual clock. gmtime_r fills a caller-owned tm.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A successful organization answer whose credential and expiry are spliced into the JSON
// unescaped, so callers pass plain text.
Reply grant(std::string credential, std::string expires) {
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"credential":")" + credential + R"(","expiresAt":")" + expires + "\"}"};
}

} // namespace

class Broker : public LocalApi {
protected:
    void SetUp() override {
        // The base fixture must be set up first, since connect_to and the binding use its service.
        LocalApi::SetUp();
        connect_to(cell);
        ASSERT_TRUE(service->folders.bind(origin_text(), "p", "Project", folder));
        // The expiry has milliseconds and a +00:00 offset. The answer at 428 shows it rewritten as
        // Z.
        cell.on("POST", route, grant("cred-1", "2030-01-01T00:00:00.000+00:00"));
    }
    std::string ask(std::string_view session, const std::string& f) const {
        // Built with ks::json, so any quote, NUL or non-ASCII byte in the folder or session text
        // is escaped.
        ks::json::Json body{{"session", session}, {"folder", f}};
        return body.dump();
    }
    ks::test::RawResponse credential(std::string_view session = session_id) {
        return send("POST", "/v1/model-credential", ask(session, folder.string()));
    }
    std::size_t asked() const { return cell.count("POST", route); }
    // Reads the size of the connection's grant map under its mutex, since request handling writes
    // that map.
    std::size_t cached() const {
        auto c = service->connection();
        std::lock_guard lock(c->grants_mutex);
        return c->grants.size();
    }

    FakeHttpServer cell;
};

TEST_F(Broker, GrantsAndAsksTheOrganizationInItsForm) {
    auto r = credential();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"credential":"cred-1","expiresAt":"2030-01-01T00:00:00Z"})");
    auto requests = cell.requests("POST", route);
    ASSERT_EQ(requests.size(), 1u);
    // The session token is sent as a bearer token. The session id in the body at 433 is sent
    // without its "session-" prefix.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer cookie-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"session":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    // The folder in any form that resolves to the bound one.
    EXPECT_EQ(send("POST", "/v1/model-credential", ask(session_id, (folder / ".").string())).status, 200u);
}

TEST_F(Broker, ChecksRunInTheirOrder) {
    const std::string bad_session = "session-x";
    // Both the session id and the folder are bad on purpose, so each step shows which check
    // answers first.
    const std::string unbound = (dir.path / "elsewhere").string();
    // The caller check first.
    EXPECT_EQ(send("POST", "/v1/model-credential", ask(bad_session, unbound), "Host: " + host() + "\r\n").status, 401u);
    // 409 before the folder and the session id.
    {
        // A second service that was never connected, with its own listener and token, so that only
        // the connection check can refuse it.
        auto fresh = ks::local::open_service(client, session, dir.path / "other" / "folders.json", clock_);
        auto api = ks::local::api::start_api(fresh, runtime.executor()).value();
        const std::string headers =
            "Host: 127.0.0.1:" + std::to_string(*api.url.port()) + "\r\nAuthorization: Bearer " + api.token + "\r\n";
        std::string req =
            "POST /v1/model-credential HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nContent-Length: ";
        const auto body = ask(bad_session, unbound);
        auto r = ks::test::raw_exchange(*api.url.port(), req + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(r.body, R"({"error":"not connected to an organization"})");
    }
    // 403 before the session id; the folder quoted as given.
    auto r = send("POST", "/v1/model-credential", ask(bad_session, unbound));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"error":")" + unbound + R"( is not a folder bound to a project"})");
    // 400 before the session token.
    session->set_token(std::nullopt);
    r = credential(bad_session);
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(session->asked().empty());
    // 401 without a session token.
    r = credential();
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"not signed in to the organization"})");
    EXPECT_EQ(asked(), 0u);
}

// The bound folder with a NUL and more after it: the system would see only the bound folder,
// so the text must not count as it.
TEST_F(Broker, AFolderTextWithANulIsNotTheBoundFolder) {
    // The length constructor keeps the embedded NUL. A C-string constructor would stop at it.
    const std::string cut = folder.string() + std::string("\0junk", 5);
    auto r = send("POST", "/v1/model-credential", ask(session_id, cut));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"error":")" + folder.string() + R"(\u0000junk is not a folder bound to a project"})");
    EXPECT_EQ(asked(), 0u);
    // The clean folder text is still accepted afterwards.
    EXPECT_EQ(credential().status, 200u);
}

TEST_F(Broker, SessionIdForms) {
    struct Case {
        const char* what;
        std::string id;
        bool accepted;
    };
    // Accepted ids are "session-" followed by 36 hex digits or dashes in any case, 44 bytes in
    // all. The 36-dash id shows that the UUID layout itself is not checked.
    const Case cases[] = {
        {"upper-case UUID", "session-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"36 dashes", "session-" + std::string(36, '-'), true},
        {"43 bytes", session_id.substr(0, 43), false},
        {"45 bytes", session_id + "0", false},
        {"capital S", "S" + session_id.substr(1), false},
        {"a letter past f", "session-0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"non-ASCII", "session-0f8fad5b-d9cb-469f-a165-7086772895\xC3\xA9", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto r = credential(c.id);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200u) << c.what;
        } else {
            EXPECT_EQ(r.status, 400u) << c.what;
            // Built through ks::json so the expected text escapes the id the same way the answer
            // does.
            const ks::json::Json expected = {{"error", c.id + " is not one of the sidecar's sessions"}};
            EXPECT_EQ(r.body, expected.dump()) << c.what;
        }
    }
    EXPECT_EQ(credential("").body, R"({"error":" is not one of the sidecar's sessions"})");
}

TEST_F(Broker, CacheReuseAndRefresh) {
    ASSERT_EQ(credential().status, 200u);
    // The second call is served from the cache, so the organization is asked once, while the
    // session token is still read both times.
    ASSERT_EQ(credential().status, 200u);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(session->asked().size(), 2u); // the token is read on every request

    // A new session token (signed in again) asks again and replaces the entry.
    session->set_token("cookie-2");
    cell.on("POST", route, grant("cred-2", "2030-01-01T00:00:00Z"));
    EXPECT_EQ(credential().body, R"({"credential":"cred-2","expiresAt":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(cell.requests("POST", route).back().header("Authorization"), "Bearer cookie-2");
    EXPECT_EQ(credential().body, R"({"credential":"cred-2","expiresAt":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(cached(), 1u);

    // The same address given again starts with an empty cache.
    ks::local::set_origin(*service, ks::url::Url::parse(origin_text()).value());
    EXPECT_EQ(cached(), 0u);
    // After the reset the organization is asked a third time.
    ASSERT_EQ(credential().status, 200u);
    EXPECT_EQ(asked(), 3u);
}

TEST_F(Broker, ReusedOnlyForMoreThanAnotherMinute) {
    const auto now = manual().utc_now();
    // An expiry 60 s ahead is not reused and 61 s ahead is. A grant is reused only when it stays
    // valid for strictly more than a minute.
    for (auto [seconds, reused] : {std::pair{60, false}, std::pair{61, true}}) {
        cell.clear_requests();
        // set_origin empties the cache, and clear_requests resets the count, so each pass starts
        // afresh.
        ks::local::set_origin(*service, ks::url::Url::parse(origin_text()).value());
        cell.on("POST", route, grant("c", rfc3339(now + std::chrono::seconds(seconds))));
        ASSERT_EQ(credential().status, 200u);
        ASSERT_EQ(credential().status, 200u);
        EXPECT_EQ(asked(), reused ? 1u : 2u) << seconds;
    }
}

TEST_F(Broker, ExpiredGrantIsAnsweredThenPurged) {
    const std::string other_session = "session-" + std::string(36, 'a');
    cell.on("POST", route, grant("old", rfc3339(manual().utc_now() - std::chrono::seconds(1))));
    // An already expired grant is still returned and cached.
    auto r = credential();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(cached(), 1u);
    cell.on("POST", route, grant("new", "2030-01-01T00:00:00Z"));
    // A successful request for another session removes the expired entry while adding its own, so
    // the count stays one.
    ASSERT_EQ(credential(other_session).status, 200u);
    EXPECT_EQ(cached(), 1u); // the expired one went with the next successful request
    // The first session's grant is gone, so the organization is asked a third time.
    ASSERT_EQ(credential().status, 200u);
    EXPECT_EQ(asked(), 3u);
}

TEST_F(Broker, OrganizationAnswers) {
    struct Case {
        const char* what;
        Reply reply;
        unsigned status;
        std::string body;
    };
    // All decoding failures share this one text.
    const std::string undecodable = R"({"error":"the organization did not answer: error decoding response body"})";
    // A 401 from the organization becomes 401. Any other non-200 status, including a 302 that is
    // not followed, becomes 502, quoting the status line and body; invalid UTF-8 in the body comes
    // back as U+FFFD. A 200 needs exactly one credential and an expiry with an offset, in an
    // object or a two-element array. An extra member is ignored. The array case is 28 bytes plus
    // padding, so the first 1 MiB case is exactly 1'048'576 bytes and the next is 28 bytes over.
    const Case cases[] = {
        {"401", {401, {}, "no"}, 401, R"({"error":"not signed in to the organization"})"},
        {"302", {302, {{"Location", "/x"}}, "moved"}, 502, R"({"error":"the organization refused: 302 Found: moved"})"},
        {"500 with body",
         {500, {}, "boom"},
         502,
         R"({"error":"the organization refused: 500 Internal Server Error: boom"})"},
        {"500 empty", {500, {}, ""}, 502, R"({"error":"the organization refused: 500 Internal Server Error: "})"},
        {"599", {599, {}, "x"}, 502, R"({"error":"the organization refused: 599 <unknown status code>: x"})"},
        {"body not UTF-8",
         {503, {}, "a\xFFz"},
         502,
         "{\"error\":\"the organization refused: 503 Service Unavailable: a\xEF\xBF\xBDz\"}"},
        {"malformed JSON", {200, {}, "{\"credential\":"}, 502, undecodable},
        {"member twice",
         {200, {}, R"({"credential":"a","credential":"b","expiresAt":"2030-01-01T00:00:00Z"})"},
         502,
         undecodable},
        {"no offset", {200, {}, R"({"credential":"a","expiresAt":"2030-01-01T00:00:00"})"}, 502, undecodable},
        {"no credential", {200, {}, R"({"expiresAt":"2030-01-01T00:00:00Z"})"}, 502, undecodable},
        {"text after", {200, {}, R"({"credential":"a","expiresAt":"2030-01-01T00:00:00Z"} x)"}, 502, undecodable},
        {"third member",
         {200, {}, R"({"credential":"a","expiresAt":"2030-01-01T00:00:00.000+00:00","x":1})"},
         200,
         R"({"credential":"a","expiresAt":"2030-01-01T00:00:00Z"})"},
        {"offset kept",
         {200, {}, R"( ["a","2030-01-01T01:30:00.250+01:30"] )"},
         200,
         R"({"credential":"a","expiresAt":"2030-01-01T01:30:00.25+01:30"})"},
        // An answer of up to 1 MiB is read; a longer one is not, and a refusal's body is then empty.
        {"1 MiB",
         {200, {}, R"(["a","2030-01-01T00:00:00Z"])" + std::string((1 << 20) - 28, ' ')},
         200,
         R"({"credential":"a","expiresAt":"2030-01-01T00:00:00Z"})"},
        {"over 1 MiB",
         {200, {}, R"(["a","2030-01-01T00:00:00Z"])" + std::string(1 << 20, ' ')},
         502,
         R"({"error":"the organization did not answer: the response body is larger than 1048576 bytes"})"},
        {"500 over 1 MiB",
         {500, {}, std::string(2 << 20, 'x')},
         502,
         R"({"error":"the organization refused: 500 Internal Server Error: "})"},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so each case asks the organization and the cache count
        // reflects only that case.
        ks::local::set_origin(*service, ks::url::Url::parse(origin_text()).value());
        cell.on("POST", route, c.reply);
        auto r = credential();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        // Only a 200 answer leaves an entry in the cache.
        EXPECT_EQ(cached(), c.status == 200 ? 1u : 0u) << c.what;
    }
}

TEST_F(Broker, A401KeepsTheEarlierGrant) {
    ks::local::set_origin(*service, ks::url::Url::parse(origin_text()).value());
    // Valid for only 30 s, so the grant is cached but not reused, and the second call asks again.
    cell.on("POST", route, grant("c", rfc3339(manual().utc_now() + std::chrono::seconds(30))));
    ASSERT_EQ(credential().status, 200u);
    cell.on("POST", route, Reply{401, {}, ""});
    EXPECT_EQ(credential().status, 401u);
    // The 401 answer does not remove the cached grant.
    EXPECT_EQ(cached(), 1u);
}

TEST_F(Broker, UnreachableOrganization) {
    cell.stop();
    auto r = credential();
    EXPECT_EQ(r.status, 502u);
    // Only the prefix is fixed, since the rest is the transport's error text.
    EXPECT_TRUE(r.body.starts_with(R"({"error":"the organization did not answer: )")) << r.body;
}

// Once the head of the answer came, its status decides as for a whole answer; a body that
// could not be read is the empty text.
TEST_F(Broker, ABodyCutShortAfterTheHead) {
    using ks::test::RawHttpServer;
    struct Case {
        const char* what;
        std::string bytes;
        unsigned status;
        std::string body; // the reply's body, or its beginning when it ends in "..."
    };
    const Case cases[] = {
        {"500 cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nboo", 502,
         R"({"error":"the organization refused: 500 Internal Server Error: "})"},
        {"302 without its body", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\n", 502,
         R"({"error":"the organization refused: 302 Found: "})"},
        {"401 cut short", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 10\r\n\r\nno", 401,
         R"({"error":"not signed in to the organization"})"},
        {"200 cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"credential\":\"a\"", 502,
         R"({"error":"the organization did not answer: ...)"},
        {"no head", "HTTP/1.1 500 Internal Se", 502, R"({"error":"the organization did not answer: ...)"},
    };
    for (const auto& c : cases) {
        // Each case gets its own raw server and so its own origin.
        RawHttpServer cell_of_case(c.bytes);
        ks::local::set_origin(*service, ks::url::Url::parse(cell_of_case.base_url() + "/").value());
        // A folder belongs to one organization's project.
        const auto own = dir.path / c.what;
        std::filesystem::create_directories(own);
        ASSERT_TRUE(service->folders.bind(origin_text(), "p", "Project", own));
        auto r = send("POST", "/v1/model-credential", ask(session_id, std::filesystem::canonical(own).string()));
        // Each case sends exactly one request to the organization.
        EXPECT_EQ(cell_of_case.requests(), 1u) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        // A trailing "..." makes the check a prefix match, for answers that end in the transport's
        // varying error text.
        if (c.body.ends_with("...")) {
            EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3))) << c.what << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
        // No case leaves a cached grant.
        EXPECT_EQ(cached(), 0u) << c.what;
    }
}

// The session is asked for the connection's own organization; once the window is on another
// organization, a request of the old connection gets no session to send.
TEST_F(Broker, SessionOfAnotherOrganizationIsNeverSent) {
    // The session now reports another organization as current. The connection asks it with its own
    // origin, gets no token, and answers 401 without asking the organization.
    session->set_current("https://switched.example/");
    auto r = credential();
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(asked(), 0u);
    ASSERT_FALSE(session->asked().empty());
    EXPECT_EQ(session->asked().back(), origin_text());
    // Back on the connection's organization, the same request succeeds.
    session->set_current(origin_text());
    EXPECT_EQ(credential().status, 200u);
}

TEST(GrantRecords, DateTimes) {
    struct Case {
        const char* text;
        const char* written; // nullptr: refused
    };
    // A lowercase t or z is accepted and written uppercase. A +00:00 offset is written as Z,
    // trailing zeros of a fraction are dropped, and a fraction of all zeros is dropped entirely. A
    // fraction may have one to nine digits. The date must exist, so 2028-02-29 is accepted and
    // 2030-02-29 is not. Hour 24, a space separator, an offset without a colon and trailing text
    // are all refused.
    const Case cases[] = {
        {"2030-01-01T00:00:00.000+00:00", "2030-01-01T00:00:00Z"},
        {"2030-01-01T01:30:00.250+01:30", "2030-01-01T01:30:00.25+01:30"},
        {"2030-06-30T23:59:59.123456789-05:00", "2030-06-30T23:59:59.123456789-05:00"},
        {"2028-02-29t12:00:00z", "2028-02-29T12:00:00Z"},
        {"2030-01-01T00:00:00", nullptr},
        {"2030-01-01T00:00:00.Z", nullptr},
        {"2030-01-01T00:00:00.1234567891Z", nullptr},
        {"2030-02-29T00:00:00Z", nullptr},
        {"2030-01-01T24:00:00Z", nullptr},
        {"2030-01-01 00:00:00Z", nullptr},
        {"2030-01-01T00:00:00+0100", nullptr},
        {"2030-01-01T00:00:00Z ", nullptr},
    };
    for (const auto& c : cases) {
        auto t = ks::local::DateTime::parse(c.text);
        EXPECT_EQ(t.has_value(), c.written != nullptr) << c.text;
        if (t && c.written) {
            EXPECT_EQ(t->format(), c.written) << c.text;
        }
    }
    // One minute back borrows from the date: the instants compare across offsets.
    auto a = ks::local::DateTime::parse("2030-01-01T00:00:30+00:00").value();
    // 01:00:30 at +01:00 is 00:00:30 UTC, so both parse to the same unix seconds.
    auto b = ks::local::DateTime::parse("2030-01-01T01:00:30+01:00").value();
    EXPECT_EQ(a.unix_seconds(), b.unix_seconds());
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(a.unix_seconds()));
    // later_than is true only when the instant is strictly more than the margin after the given
    // time: 60 s ahead with a 60 s margin is false, 61 s is true.
    EXPECT_FALSE(a.later_than(at - std::chrono::seconds(60), std::chrono::seconds(60)));
    EXPECT_TRUE(a.later_than(at - std::chrono::seconds(61), std::chrono::seconds(60)));
}

// The answer's JSON text for every kind of credential: escaped exactly where JSON needs it (a
// quote, a backslash, a control character), everything else as it is; and it reads back.
TEST(GrantRecords, TheAnswerWritesTheCredentialAsJson) {
    struct Case {
        std::string credential;
        std::string written;
    };
    const Case cases[] = {
        {"cred-1", R"("cred-1")"},
        {"", R"("")"},
        {"a/b ~{}", R"("a/b ~{}")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"tab\there\r\n", R"("tab\there\r\n")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"del\x7f", "\"del\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
    };
    // The .5 fraction and the -05:00 offset are written back unchanged in every case.
    const auto expires = ks::local::DateTime::parse("2030-06-30T23:59:59.5-05:00").value();
    for (const auto& c : cases) {
        // Only a quote, a backslash and bytes below 0x20 are escaped. DEL and UTF-8 pass through
        // as they are, and read_granted must restore the exact credential, including an empty one
        // or one with a NUL.
        const auto text = ks::local::granted_json({c.credential, expires});
        EXPECT_EQ(text, R"({"credential":)" + c.written + R"(,"expiresAt":"2030-06-30T23:59:59.5-05:00"})");
        const auto back = ks::local::read_granted(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->credential, c.credential);
    }
}
