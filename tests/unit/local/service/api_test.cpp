// The local API on a real listener: the caller check, the server's own answers, the folder
// list, the Chrome routes.
#include "local_fixture.hpp"
#include "poll.hpp"

#include <chrono>

using ks::test::LocalApi;
using ks::test::RawConnection;

namespace {
// Runs the local API on a real listener from the LocalApi fixture and checks its answers over
// HTTP. The tests cover the Host and Authorization rules of the caller check, and the method,
// route, type, parse, shape and size answers given before that check. They also cover the folder
// list of the current origin, keep-alive, and the Chrome send and events routes. A send without a
// headers argument passes the caller check, as the 200 answers show, while a headers argument
// replaces those headers. The base fixture's clock is advanced by hand through manual(), which
// lets the long events wait be stepped; a derived fixture swaps in the system clock. Every refusal
// by the caller check has the body in not_the_sidecar.
const std::string not_the_sidecar = R"({"error":"not the sidecar"})";
}

TEST_F(LocalApi, EndpointAndToken) {
    // No organization origin is set until set_origin is called.
    EXPECT_EQ(ks::local::current_origin(*service), std::nullopt);
    // 43 characters from the URL-safe base64 alphabet, which is the unpadded length of 32 bytes.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Each draw yields a new token.
    EXPECT_NE(ks::local::draw_token(), ks::local::draw_token());
    EXPECT_NE(port, 0);
}

TEST_F(LocalApi, CallerCheck) {
    const std::string h = "Host: " + host() + "\r\n";
    std::string changed = token;
    // This changes one character and keeps the token's length and alphabet: if the character is
    // 'A' it becomes 'B', otherwise it becomes 'A'.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string headers;
        unsigned status;
    };
    const Case cases[] = {
        {"host and token", h + "Authorization: Bearer " + token + "\r\n", 200},
        {"header names in any case", "host: " + host() + "\r\nauthorization: Bearer " + token + "\r\n", 200},
        {"localhost", "Host: localhost:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"host without port", "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"no host", "Authorization: Bearer " + token + "\r\n", 401},
        {"lower-case scheme", h + "Authorization: bearer " + token + "\r\n", 401},
        {"two spaces", h + "Authorization: Bearer  " + token + "\r\n", 401},
        {"no scheme", h + "Authorization: " + token + "\r\n", 401},
        {"token changed", h + "Authorization: Bearer " + changed + "\r\n", 401},
        {"token cut short", h + "Authorization: Bearer " + token.substr(0, 42) + "\r\n", 401},
        {"token with one more", h + "Authorization: Bearer " + token + "A\r\n", 401},
        {"no authorization", h, 401},
        {"first authorization counts", h + "Authorization: Bearer x\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"host not plain ASCII",
         "Host: 127.0.0.1:" + std::to_string(port) + "\xC3\xA9\r\nAuthorization: Bearer " + token + "\r\n", 401},
    };
    for (const auto& c : cases) {
        auto r = send("GET", "/v1/folders", {}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 401) {
            EXPECT_EQ(r.body, not_the_sidecar) << c.what;
        }
    }
}

TEST_F(LocalApi, ServerAnswersComeBeforeTheCallerCheck) {
    const std::string nobody = "Host: " + host() + "\r\n";
    // With the token, a POST to the GET-only folder route gets 405 and names the allowed method.
    auto r = send("POST", "/v1/folders", "{}");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "GET");
    EXPECT_EQ(r.body, "");
    // Without the token, the wrong method still gets 405 rather than 401.
    r = send("GET", "/v1/model-credential", {}, nobody);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), "POST");
    // An unknown route gets 404 with an empty body, even without the token.
    r = send("GET", "/v1/nothing", {}, nobody);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");

    struct Case {
        const char* what;
        const char* path;
        std::string content_type;
        std::string body;
        unsigned status;
    };
    // JSON that does not parse, or has trailing text, gets 400. A content type other than
    // application/json, or none, gets 415. Wrong member types, a missing member or a repeated
    // member get 422. None of these requests carries the token.
    const Case cases[] = {
        {"not JSON", "/v1/model-credential", "application/json", "{session", 400},
        {"trailing text", "/v1/model-credential", "application/json", R"({"session":"s","folder":"f"} x)", 400},
        {"text type", "/v1/model-credential", "text/plain", R"({"session":"s","folder":"f"})", 415},
        {"no type", "/v1/model-credential", "", R"({"session":"s","folder":"f"})", 415},
        {"wrong shape", "/v1/model-credential", "application/json", R"({"session":1,"folder":"f"})", 422},
        {"member missing", "/v1/model-credential", "application/json", R"({"session":"s"})", 422},
        {"member twice", "/v1/model-credential", "application/json", R"({"session":"s","session":"t","folder":"f"})",
         422},
        {"send: not JSON", "/v1/chrome/send", "application/json", "call", 400},
        {"send: text type", "/v1/chrome/send", "text/plain", R"({"type":"call"})", 415},
    };
    for (const auto& c : cases) {
        // The request is written by hand so that the Content-Type header can be left out entirely
        // and the body is sent exactly as given.
        std::string req = std::string("POST ") + c.path + " HTTP/1.1\r\n" + nobody;
        if (!c.content_type.empty()) req += "Content-Type: " + c.content_type + "\r\n";
        req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        auto answer = ks::test::raw_exchange(port, req);
        EXPECT_EQ(answer.status, c.status) << c.what;
    }
    // A well-formed ask without the token: now the caller check answers.
    r = send("POST", "/v1/model-credential", R"({"session":"s","folder":"f"})", nobody);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, not_the_sidecar);

    // 2'097'153 is 2 MiB plus one byte. The body gets 413 even without the token.
    std::string big(2'097'153, ' ');
    r = send("POST", "/v1/model-credential", big, nobody);
    EXPECT_EQ(r.status, 413u);
}

TEST_F(LocalApi, FolderListOfTheCurrentOrganizationOnly) {
    // The list is empty both before any origin is set and once the origin is set but has no
    // folders bound.
    EXPECT_EQ(send("GET", "/v1/folders").body, "[]");
    ks::local::set_origin(*service, ks::url::Url::parse("https://acme.example").value());
    EXPECT_EQ(send("GET", "/v1/folders").body, "[]");

    // The second folder is bound under another origin and must not be listed.
    std::filesystem::create_directories(dir.path / "b");
    ASSERT_TRUE(service->folders.bind("https://acme.example/", "p1", "Eins", folder));
    ASSERT_TRUE(service->folders.bind("https://other.example/", "q", "Other", dir.path / "b"));
    ASSERT_TRUE(service->folders.bind("https://acme.example/", "p2", "Zwei \"2\"", dir.path));
    auto r = send("GET", "/v1/folders");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Only acme's two bindings appear, in the order bound, with the quote in the name escaped and
    // dir.path written in canonical form.
    EXPECT_EQ(r.body, R"([{"origin":"https://acme.example/","project":"p1","name":"Eins","path":")" + folder.string() +
                          R"("},{"origin":"https://acme.example/","project":"p2","name":"Zwei \"2\"","path":")" +
                          std::filesystem::canonical(dir.path).string() + R"("}])");
}

TEST_F(LocalApi, KeepAliveServesRequestsOneAfterTheOther) {
    // A single connection carries all three requests, so each answer must leave the connection
    // open for the next.
    RawConnection c(port);
    for (int i = 0; i < 3; ++i) {
        auto r = c.exchange(request("GET", "/v1/folders"));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "[]");
    }
}

TEST_F(LocalApi, ChromeSendChecksShapeThenSizeThenLink) {
    // The body is 22 prefix bytes, 1'048'576 pad bytes and 2 closing bytes, 1'048'600 in all, past
    // 1 MiB.
    const std::string allowed_big = R"({"type":"call","pad":")" + std::string(1'048'576, 'x') + "\"}";
    // The body is 1'048'664 bytes with the 100 spaces, but 1'048'564 without them. It passes only
    // if white space is not counted.
    std::string padded = R"({"type":"call","pad":")" + std::string(1'048'540, 'x') + "\"" + std::string(100, ' ') + "}";
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string text;
    };
    // The type must be a string naming an allowed message in exact case, or the answer is 400. The
    // shape is checked before the size, so a large body of the wrong shape gets 400, not 413. A
    // fitting body then gets 409, because no extension is linked.
    const Case cases[] = {
        {"call", R"({"type":"call"})", 409, "no extension is linked"},
        {"sessions with more", R"({"type":"sessions","id":1})", 409, "no extension is linked"},
        {"Call", R"({"type":"Call"})", 400, "the sidecar may not send that"},
        {"type a number", R"({"type":1})", 400, "the sidecar may not send that"},
        {"no type", R"({"kind":"call"})", 400, "the sidecar may not send that"},
        {"array", "[ ]", 400, "the sidecar may not send that"},
        {"string", R"("call")", 400, "the sidecar may not send that"},
        {"too large", allowed_big, 413, "the message is too large for Chrome"},
        {"large and the wrong shape", R"({"type":"x","pad":")" + std::string(1'048'576, 'x') + "\"}", 400,
         "the sidecar may not send that"},
        {"white space does not count", padded, 409, "no extension is linked"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/v1/chrome/send", c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, R"({"error":")" + c.text + "\"}") << c.what;
    }
    // A send that would pass every other check still gets 401 without the token.
    EXPECT_EQ(send("POST", "/v1/chrome/send", R"({"type":"call"})", "Host: " + host() + "\r\n").status, 401u);
}

TEST_F(LocalApi, ChromeEventsRefusesAtOnceWithoutTheToken) {
    const auto start = std::chrono::steady_clock::now();
    // A wrong token is refused without entering the events wait; the 5-second bound would fail if
    // it waited.
    auto r = send("GET", "/v1/chrome/events", {}, "Host: " + host() + "\r\nAuthorization: Bearer x\r\n");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, not_the_sidecar);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Uses the system clock instead of the hand-advanced one, so the events wait takes real time.
class LocalApiRealClock : public LocalApi {
protected:
    LocalApiRealClock() : LocalApi(ks::clock::system()) {}
};

// With nothing linked, the events route answers only after its wait, which the bounds place
// between 25 and 30 seconds, with an empty message list.
TEST_F(LocalApiRealClock, ChromeEventsAnswersAfterItsFullWait) {
    const auto start = std::chrono::steady_clock::now();
    auto r = send("GET", "/v1/chrome/events");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"linked":false,"messages":[]})");
    EXPECT_GE(waited, std::chrono::seconds(25));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

// The wait occupies no thread: with two workers, many collectors wait while other requests
// are served at once.
TEST_F(LocalApi, ChromeEventsWaitHoldsNoThread) {
    // Eight collectors, each on its own blocking thread.
    constexpr std::size_t collectors = 8;
    std::vector<ks::test::RawResponse> answers(collectors);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < collectors; ++i)
        threads.emplace_back([&, i] { answers[i] = send("GET", "/v1/chrome/events"); });
    // Waits, checking every 5 ms for up to 5 s, until the manual clock counts all eight collectors
    // as sleeping.
    const bool all_waiting = ks::test::poll_until([&] { return manual().sleepers() >= collectors; },
                                                  std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (!all_waiting) {
        const auto waiting = manual().sleepers();
        // Let the ones that do wait end, so the threads can be joined before the test fails.
        manual().advance(std::chrono::seconds(25));
        for (auto& t : threads) t.join();
        FAIL() << "only " << waiting << " of " << collectors << " collectors waited";
    }
    // While all eight collectors wait, another request is still answered.
    EXPECT_EQ(send("GET", "/v1/folders").status, 200u);
    // After 24 seconds every collector is still asleep. The next second, 25 in all, releases them.
    manual().advance(std::chrono::seconds(24));
    EXPECT_EQ(manual().sleepers(), collectors);
    manual().advance(std::chrono::seconds(1));
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.body, R"({"linked":false,"messages":[]})");
}
