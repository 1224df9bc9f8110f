// The sign-in loopback server: Host check, language, answer pages and routing on a real socket.
#include "frame_support.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_server.hpp>
#include <ks/desktop/sign_in/loopback.hpp>

#include <gtest/gtest.h>

namespace sign_in = ks::desktop::sign_in;

namespace {

// Each call builds a header list holding a single Host header with the given value.
ks::http::Headers host(std::string value) {
    return {{"Host", std::move(value)}};
}

} // namespace

TEST(LoopbackHost, OnlyTheExactAddressAndPassesTheCheck) {
    EXPECT_TRUE(sign_in::host_is_loopback(host("127.0.0.1:4312"), 4312));
    EXPECT_TRUE(sign_in::host_is_loopback({{"host", "127.0.0.1:80"}}, 80));
    for (const std::string refused :
         {"localhost:4312", "127.0.0.1", "127.0.0.1:04312", "[::1]:4312", "127.0.0.1.:4312", " 127.0.0.1:4312",
          "127.0.0.1:4312 ", "127.0.0.1:4313", "", "127.0.0.1:4312\xc2\xa0"})
        EXPECT_FALSE(sign_in::host_is_loopback(host(refused), 4312)) << refused;
    EXPECT_FALSE(sign_in::host_is_loopback({}, 4312));
    // Only the first Host header counts.
    EXPECT_FALSE(sign_in::host_is_loopback({{"Host", "evil.example"}, {"Host", "127.0.0.1:4312"}}, 4312));
}

// Only the first entry of the list decides, after any leading spaces and tabs. Lower-case de
// followed by nothing, a dash or a semicolon chooses German. Upper case, a single d, a later de
// and a missing header all give English.
TEST(LoopbackLanguage, GermanOnlyWhenTheFirstLanguageIsLowerCaseDe) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"de-DE,de;q=0.9", true},  {" \tde-CH", true}, {"de;q=0.8", true}, {"de", true},          {"DE", false},
        {"en-US,de;q=0.8", false}, {"fr", false},      {"d", false},       {"de\xc3\xa9", false}, // not visible ASCII
        {std::nullopt, false},
    };
    for (const auto& [value, german] : cases) {
        ks::http::Headers headers;
        if (value) headers.push_back({"Accept-Language", *value});
        EXPECT_EQ(sign_in::page_language(headers), german) << value.value_or("(none)");
    }
}

// The whole English page is compared: the status as given, exactly these two headers in this
// order, and the complete body.
TEST(LoopbackPage, TheSignedInPageInEnglishByteForByte) {
    auto page = sign_in::result_page(200, false, sign_in::Outcome::SignedIn);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.headers,
              (ks::http::Headers{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(page.body,
              "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
              "content=\"width=device-width\"><title>Kestrune</title><body style=\"font:16px "
              "system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#1e2a3a\"><main "
              "style=\"max-width:28rem;padding:1rem\"><h1 style=\"font-size:1.4rem\">You are signed in</h1><p>Kestrune "
              "continues in its window. You can close this tab.</p></main></body></html>");
}

// Each outcome and language pair is checked for its heading and its paragraph. A status of 418
// shows that result_page copies whatever status it receives.
TEST(LoopbackPage, TextsOfEveryOutcomeAndLanguage) {
    struct Case {
        sign_in::Outcome outcome;
        bool german;
        const char* heading;
        const char* text;
    };
    const Case cases[] = {
        {sign_in::Outcome::SignedIn, true, "Sie sind angemeldet",
         "Kestrune geht in seinem Fenster weiter. Sie können diesen Tab schließen."},
        {sign_in::Outcome::NotCompleted, false, "The sign-in did not complete",
         "In Kestrune, choose Cancel and sign in again."},
        {sign_in::Outcome::NotCompleted, true, "Die Anmeldung ist nicht abgeschlossen",
         "Wählen Sie in Kestrune „Abbrechen“ und melden Sie sich erneut an."},
        {sign_in::Outcome::NothingWaiting, false, "No sign-in is waiting", "Start the sign-in in Kestrune."},
        {sign_in::Outcome::NothingWaiting, true, "Keine Anmeldung offen", "Starten Sie die Anmeldung in Kestrune."},
    };
    for (const auto& c : cases) {
        // The status is carried unchanged, whatever the outcome.
        auto page = sign_in::result_page(418, c.german, c.outcome);
        EXPECT_EQ(page.status, 418u);
        // Each page's lang attribute must match the language that was asked for.
        EXPECT_NE(page.body.find(std::string("<html lang=\"") + (c.german ? "de" : "en") + "\">"), std::string::npos);
        EXPECT_NE(page.body.find(std::string("<h1 style=\"font-size:1.4rem\">") + c.heading + "</h1><p>" + c.text +
                                 "</p></main></body></html>"),
                  std::string::npos)
            << c.heading;
    }
}

namespace {

// A loopback server on a runtime of its own, served as setup serves it.
class LoopbackServer : public testing::Test {
protected:
    // The server is bound and spawned before any test sends a request. Its router holds no app, so
    // both sign-in routes find nothing waiting.
    void SetUp() override {
        runtime.start();
        auto bound = ks::http::bind_loopback();
        ASSERT_TRUE(bound);
        port = bound->port();
        // The router receives the bound port so that its Host check compares against the port this
        // server actually listens on.
        ks::async::spawn(runtime.executor(),
                         sign_in::serve_loopback(std::move(*bound), sign_in::loopback_router({nullptr, port})),
                         "loopback");
    }

    // The Connection: close header makes the server end the stream after answering. That end is
    // what lets exchange's read-to-end return.
    frame_test::RawAnswer send(const std::string& method, const std::string& target, const std::string& headers) {
        return frame_test::exchange(port,
                                    method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    }
    // Each call builds the one Host header line this fixture's router accepts.
    std::string right_host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

    ks::async::Runtime runtime{1};
    std::uint16_t port = 0;
};

} // namespace

// With the correct Host and a German language, both routes answer 409 with the German no-sign-in
// text, whatever the query holds.
TEST_F(LoopbackServer, BothRoutesAnswerThatNoSignInIsWaiting) {
    for (const std::string path : {"/auth/complete?code=abc&attempt=1", "/auth/refused?code=no_email&proof=x"}) {
        auto answer = send("GET", path, right_host() + "Accept-Language: de-DE\r\n");
        EXPECT_EQ(answer.status, 409u) << path;
        EXPECT_NE(answer.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
        EXPECT_NE(answer.head.find("Cache-Control: no-store"), std::string::npos);
        EXPECT_NE(answer.body.find("Keine Anmeldung offen"), std::string::npos) << answer.body;
    }
}

// A Host of localhost, or the right port with a leading zero, gets 403 with no body and no
// Content-Type header.
TEST_F(LoopbackServer, AWrongHostGets403WithAnEmptyBody) {
    for (const std::string& host :
         {"Host: localhost:" + std::to_string(port) + "\r\n", "Host: 127.0.0.1:0" + std::to_string(port) + "\r\n"}) {
        auto answer = send("GET", "/auth/complete", host);
        EXPECT_EQ(answer.status, 403u) << host;
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(answer.head.find("Content-Type"), std::string::npos) << answer.head;
    }
}

// Paths other than the two auth routes, and methods other than GET and HEAD, get 404 or 405 before
// any handler runs. That is why a foreign Host still gets 404 or 405 here instead of 403.
TEST_F(LoopbackServer, OtherPathsAndMethodsNeverReachAHandler) {
    // 404 and 405 come before the Host check.
    auto root = send("GET", "/", "Host: elsewhere.example\r\n");
    EXPECT_EQ(root.status, 404u);
    EXPECT_TRUE(root.body.empty());

    auto post = send("POST", "/auth/complete", "Host: elsewhere.example\r\nContent-Length: 0\r\n");
    EXPECT_EQ(post.status, 405u);
    EXPECT_NE(post.head.find("Allow: GET, HEAD"), std::string::npos) << post.head;

    // HEAD on an auth route gets the same 409 as GET, but with an empty body.
    auto head = send("HEAD", "/auth/refused", right_host());
    EXPECT_EQ(head.status, 409u);
    EXPECT_TRUE(head.body.empty());
}

// Setup starts the loopback before it registers the shared Desktop: a browser that comes back
// that early finds nothing waiting, and nothing fails.
TEST(LoopbackBeforeTheDesktop, BothRoutesAnswerThatNoSignInIsWaiting) {
    // The server runs on the fake app's executor with a router holding the app and this port,
    // before any Desktop is registered with that app.
    auto app = ks::test::FakeApp::create();
    auto bound = ks::http::bind_loopback();
    ASSERT_TRUE(bound);
    const auto port = bound->port();
    ks::async::spawn(app->executor(), sign_in::serve_loopback(std::move(*bound), sign_in::loopback_router({app, port})),
                     "loopback");
    for (const std::string path : {"/auth/complete?code=abc", "/auth/refused?code=no_email&proof=x&attempt=y"}) {
        auto answer =
            frame_test::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status, 409u) << path;
        EXPECT_NE(answer.body.find("No sign-in is waiting"), std::string::npos) << path;
    }
    app->drain();
}
