// How the sign-in takes the cell's answers: by their heads alone, so that a body that is huge,
// cut short or slow never fails or holds up a sign-in; and the words of a refused start.
#include "raw_http_server.hpp"
#include "sign_in_fixture.hpp"

#include <ks/desktop/sign_in/answers.hpp>

#include <algorithm>
#include <functional>
#include <memory>

using namespace sign_in_test;
using ks::test::RawHttpServer;

namespace {

struct Body {
    const char* what;
    // The rest of the answer after its status line and headers, and how it goes on.
    std::function<std::unique_ptr<RawHttpServer>(const std::string& head)> server;
};

// Waiting for any of these bodies runs into the client's time limit or fails.
const Body hostile_bodies[] = {
    {"a gibibyte streamed without end",
     [](const std::string& head) {
         return std::make_unique<RawHttpServer>(head + "Content-Length: 1073741824\r\n\r\n",
                                                RawHttpServer::Stream{.piece = 64 * 1024, .pause = 1ms});
     }},
    {"a body cut short",
     [](const std::string& head) {
         return std::make_unique<RawHttpServer>(head + "Content-Length: 1000\r\n\r\n<html>");
     }},
    {"a body that trickles",
     [](const std::string& head) {
         return std::make_unique<RawHttpServer>(head + "Content-Length: 1000\r\n\r\n",
                                                RawHttpServer::Stream{.piece = 1, .pause = 100ms});
     }},
};

class CellAnswers : public SignIn {
protected:
    // The program's client with a shorter time limit, so that a wait for a body fails soon.
    void start_with_short_limit() {
        start();
        ks::http::ClientOptions options;
        options.user_agent = std::string(ks::desktop::config::user_agent);
        options.timeout = 3s;
        auto made = ks::http::Client::create(options);
        ASSERT_TRUE(made.has_value());
        desktop->client = *made;
    }

    std::string origin_of(const RawHttpServer& server) { return server.base_url() + "/"; }
};

} // namespace

TEST_F(CellAnswers, TheStartTakesTheRedirectWhateverItsBodyDoes) {
    start_with_short_limit();
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: https://idp.example/authorize?flow=1\r\n"
                             "Set-Cookie: ks_sign_in=started; Path=/; HttpOnly\r\n";
    std::uint64_t attempt = 0;
    for (const auto& body : hostile_bodies) {
        auto cell_answer = body.server(head);
        request(cell_answer->url("/auth/login"));
        ++attempt;
        auto w = waiting();
        ASSERT_TRUE(w) << body.what << "\n" << log();
        EXPECT_EQ(w->id, attempt) << body.what;
        EXPECT_EQ(w->sign_in, "started") << body.what;
        EXPECT_EQ(w->origin.href(), origin_of(*cell_answer)) << body.what;
        EXPECT_EQ(app->opened_urls().back(), "https://idp.example/authorize?flow=1") << body.what;
        EXPECT_LT(cell_answer->streamed(), 64u << 20) << body.what;
        desktop->sign_in.with([](ks::desktop::SignIn& s) { s.attempt.reset(); });
    }
    EXPECT_EQ(log_count("the sign-in did not start"), 0u) << log();
}

TEST_F(CellAnswers, TheWindowCheckTakesTheStatusWhateverTheBodyDoes) {
    start_with_short_limit();
    app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    for (const auto& body : hostile_bodies) {
        auto cell_answer = body.server("HTTP/1.1 200 OK\r\n");
        request(cell_answer->url("/auth/login"));
        // Signed in already: the attempt is dropped and no start request follows.
        EXPECT_FALSE(record().attempt) << body.what;
        EXPECT_EQ(cell_answer->requests(), 1u) << body.what;
        EXPECT_LT(cell_answer->streamed(), 64u << 20) << body.what;
    }
    EXPECT_EQ(log_count("the window is signed in; a request for a sign-in is ignored"), std::size(hostile_bodies))
        << log();
    EXPECT_TRUE(app->opened_urls().empty());
}

TEST_F(CellAnswers, TheCompletionTakesTheRedirectWhateverItsBodyDoes) {
    start_with_short_limit();
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: /projects\r\n"
                             "Set-Cookie: ks_session=issued; Path=/; HttpOnly\r\n";
    std::uint64_t attempt = 0;
    for (const auto& body : hostile_bodies) {
        auto cell_answer = body.server(head);
        const auto origin = url(origin_of(*cell_answer));
        ++attempt;
        desktop->address.set(origin);
        desktop->sign_in.set(
            {ks::desktop::Waiting{origin, url(cell_answer->url("/auth/login")), "flow", clock->now(), attempt},
             attempt});
        auto answer = loopback("/auth/complete?code=c");
        EXPECT_EQ(answer.status, 200u) << body.what << "\n" << log();
        EXPECT_NE(answer.body.find("You are signed in"), std::string::npos) << body.what;
        EXPECT_EQ(store->value(origin.href()), "issued") << body.what;
        ASSERT_FALSE(navigations().empty()) << body.what;
        EXPECT_EQ(navigations().back(), origin.href() + "projects") << body.what;
        EXPECT_FALSE(record().attempt) << body.what;
        EXPECT_LT(cell_answer->streamed(), 64u << 20) << body.what;
    }
    EXPECT_EQ(log_count("a sign-in handed to the app did not complete"), 0u) << log();
}

// The restore's logout and check count by the status alone: a 401 forgets the kept sign-in and
// a 204 ends the one left on disk, whatever their bodies do.
TEST_F(CellAnswers, TheRestoreTakesTheStatusWhateverTheBodyDoes) {
    start();
    const auto session_cookies = [&] {
        std::vector<std::string> values;
        for (const auto& c : app->cookies())
            if (c.name == "ks_session") values.push_back(c.value);
        return values;
    };
    int round = 0;
    for (const auto& body : hostile_bodies) {
        const std::string rejected = "rejected-" + std::to_string(++round);
        const std::string accepted = "accepted-" + std::to_string(round);
        auto rejecting = body.server("HTTP/1.1 401 Unauthorized\r\n");
        store->kept[origin_of(*rejecting)] = rejected;
        ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(origin_of(*rejecting))));
        EXPECT_FALSE(store->value(origin_of(*rejecting))) << body.what;
        EXPECT_EQ(std::ranges::count(session_cookies(), rejected), 0) << body.what;

        auto ending = body.server("HTTP/1.1 204 No Content\r\n");
        ks::shell::Cookie on_disk{.name = "ks_session", .value = "disk", .domain = "127.0.0.1", .path = "/"};
        on_disk.expires = std::chrono::sys_seconds(std::chrono::seconds(2'000'000'000));
        app->put_cookie(on_disk);
        store->kept[origin_of(*ending)] = accepted;
        ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(origin_of(*ending))));
        EXPECT_EQ(ending->requests(), 2u) << body.what; // the logout and the check
        EXPECT_EQ(std::ranges::count(session_cookies(), accepted), 1) << body.what;
        EXPECT_EQ(std::ranges::count(session_cookies(), "disk"), 0) << body.what;
        EXPECT_LT(rejecting->streamed() + ending->streamed(), 64u << 20) << body.what;
    }
    EXPECT_EQ(log_count("could not be ended at the organization"), 0u) << log();
}

// The status of a refused start is named with the program's one table of reason phrases.
TEST_F(CellAnswers, ARefusedStartNamesItsStatusInTheProgramsWords) {
    struct Case {
        unsigned status;
        const char* err;
    };
    const Case cases[] = {
        {418, "the cell answered 418 I'm a teapot"},
        {203, "the cell answered 203 Non Authoritative Information"},
        {207, "the cell answered 207 Multi-Status"},
        {422, "the cell answered 422 Unprocessable Entity"},
        {511, "the cell answered 511 Network Authentication Required"},
        {299, "the cell answered 299 <unknown status code>"},
    };
    for (const auto& c : cases) {
        ks::http::ClientResponse answer;
        answer.status = c.status;
        answer.headers = {{"Location", "/next"}};
        auto target = ks::desktop::sign_in::redirect_target(answer);
        ASSERT_FALSE(target) << c.status;
        EXPECT_EQ(target.error().message(), c.err);
    }
}
