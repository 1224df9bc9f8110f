// The rules by which the sign-in's operations change the current attempt while other operations
// change it too, and where the window goes after a completion.
#include "block_on.hpp"
#include "sign_in_fixture.hpp"

#include <ks/desktop/sign_in/loopback.hpp>

using namespace sign_in_test;
namespace si = ks::desktop::sign_in;

namespace {

// The kind and number of an attempt, or "none".
std::string describe(const std::optional<ks::desktop::Attempt>& attempt) {
    if (!attempt) return "none";
    if (const auto* b = std::get_if<ks::desktop::Beginning>(&*attempt)) return "beginning " + std::to_string(b->id);
    return "waiting " + std::to_string(std::get<ks::desktop::Waiting>(*attempt).id);
}

// The completion's target for the main window, or its failure.
boost::asio::awaitable<std::string> target_of(std::shared_ptr<ks::http::Client> client, ks::desktop::Waiting copy) {
    auto done = co_await si::complete_at_cell(std::move(client), std::move(copy), "code=c");
    co_return done ? done->target.href() : "failed: " + done.error().message();
}

} // namespace

// A completion removes its own attempt only: one that replaced it while the cell was asked
// stays, and the completion still signs the window in.
TEST_F(SignIn, ACompletionClosesOnlyItsOwnAttempt) {
    start();
    const std::pair<const char*, std::optional<ks::desktop::Attempt>> meanwhile[] = {
        {"its own, still", std::nullopt}, // nothing happens meanwhile
        {"a newer attempt waiting",
         ks::desktop::Waiting{url(cell.origin()), url(login_url()), "newer", clock->now(), 0}},
        {"a newer attempt beginning", ks::desktop::Beginning{url(login_url()), 0}},
        {"cancelled", std::nullopt},
    };
    for (const auto& [name, other] : meanwhile) {
        const bool replaced = std::string(name) != "its own, still";
        request(login_url());
        const auto id = record().count;
        ASSERT_TRUE(waiting()) << name;
        std::optional<ks::desktop::Attempt> expected;
        if (other) {
            expected = *other;
            std::visit([&](auto& a) { a.id = id + 1; }, *expected);
        }
        store->on_keep = [&, replaced] {
            if (replaced) desktop->sign_in.set(ks::desktop::SignIn{expected, expected ? id + 1 : id});
        };
        EXPECT_EQ(finish_in_browser().status, 200u) << name;
        store->on_keep = nullptr;
        EXPECT_EQ(describe(record().attempt), describe(expected)) << name;
        EXPECT_EQ(navigations().back(), cell.origin() + "projects") << name;
        desktop->sign_in.with([](ks::desktop::SignIn& s) { s.attempt.reset(); });
        app->clear_cookies(); // the window signed in would skip the next start
    }
}

// Only a 2xx answer to the window check means signed in; any other answer starts the sign-in.
TEST_F(SignIn, TheWindowCheckCountsOnlyA2xxAnswerAsSignedIn) {
    start();
    app->put_cookie({.name = "ks_session", .value = "maybe", .domain = "127.0.0.1", .path = "/"});
    const std::pair<unsigned, bool> cases[] = {{200, true},  {204, true},  {299, true}, {302, false},
                                               {401, false}, {403, false}, {500, false}};
    for (const auto& [status, signed_in] : cases) {
        cell.server().on("GET", "/api/me", ks::test::Reply{status, {}, {}});
        const auto starts = cell.server().count("GET", "/auth/login");
        request(login_url());
        EXPECT_EQ(cell.server().count("GET", "/auth/login"), starts + (signed_in ? 0 : 1)) << status;
        EXPECT_EQ(describe(record().attempt), signed_in ? "none" : "waiting " + std::to_string(record().count))
            << status;
        desktop->sign_in.with([](ks::desktop::SignIn& s) { s.attempt.reset(); });
    }
    EXPECT_EQ(cell.server().count("GET", "/api/me"), std::size(cases));
}

// A Beginning attempt has no age: every request meanwhile is ignored, however long it lasts.
TEST_F(SignIn, ARequestWhileAnAttemptBeginsIsIgnored) {
    start();
    desktop->sign_in.set({ks::desktop::Beginning{url(login_url()), 4}, 4});
    clock->advance(std::chrono::hours(1));
    request(login_url());
    EXPECT_EQ(describe(record().attempt), "beginning 4");
    EXPECT_EQ(record().count, 4u);
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
    EXPECT_EQ(line_count("INFO", "ks_desktop::sign_in", "a sign-in is under way; another request for one is ignored\n"),
              1u);
}

// Signed in already while the attempt was replaced or cancelled: the record keeps what the
// other operation left, and with the go-back flag the window still goes to the organization.
TEST_F(SignIn, AWindowSignedInLeavesAnAttemptReplacedMeanwhile) {
    start();
    cell.add_session("live");
    app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    const ks::desktop::SignIn replaced{ks::desktop::Beginning{url(login_url()), 2}, 2};
    const ks::desktop::SignIn cancelled{std::nullopt, 1};
    for (const auto& other : {replaced, cancelled}) {
        for (const bool go_back : {false, true}) {
            desktop->sign_in.set(other);
            const auto navigated = navigations().size();
            ks::test::block_on(app->executor(), si::begin(1, desktop, url(login_url()), go_back));
            EXPECT_EQ(describe(record().attempt), describe(other.attempt));
            EXPECT_EQ(record().count, other.count);
            if (go_back) {
                EXPECT_EQ(navigations().size(), navigated + 1);
                EXPECT_EQ(navigations().back(), cell.origin());
            } else {
                EXPECT_EQ(navigations().size(), navigated);
            }
        }
    }
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
}

// The cell's Location becomes the window's target only on the attempt's own origin; anything
// else, or a Location that does not resolve, sends the window to the origin.
TEST_F(SignIn, TheCompletionsTargetFallsBackToTheOriginOffIt) {
    start();
    const std::string origin = cell.origin();
    const std::string port = std::to_string(cell.server().port());
    const std::pair<std::string, std::string> cases[] = {
        {"/projects/7?tab=a", origin + "projects/7?tab=a"},
        {origin + "same", origin + "same"},
        {"", origin},
        {"http://localhost:" + port + "/x", origin},
        {"https://127.0.0.1:" + port + "/x", origin},
        {"http://127.0.0.1:1/x", origin},
        {"//elsewhere.example/x", origin},
        {"http://[::1", origin},
    };
    const ks::desktop::Waiting copy{url(origin), url(login_url()), "s", clock->now(), 1};
    for (const auto& [location, target] : cases) {
        cell.server().on("GET", "/auth/complete",
                         ks::test::Reply{302, {{"Location", location}, {"Set-Cookie", "ks_session=v"}}, {}});
        EXPECT_EQ(ks::test::block_on(app->executor(), target_of(client, copy)), target) << location;
    }
}

// While the attempt is still Beginning nothing waits for the browser: both handlers answer
// 409, the cell is not asked and nothing changes or is logged.
TEST_F(SignIn, BothHandlersAnswer409WhileTheAttemptBegins) {
    start();
    desktop->sign_in.set({ks::desktop::Beginning{url(login_url()), 1}, 1});
    const auto before = log().size();
    for (const std::string path : {"/auth/complete?code=code-1",
                                   "/auth/refused?code=failed&attempt=6f1c2a9e4b7d4e0f8a3b2c1d0e9f8a7b&proof=00"}) {
        auto answer = loopback(path);
        EXPECT_EQ(answer.status, 409u) << path;
        EXPECT_NE(answer.body.find("No sign-in is waiting"), std::string::npos) << path;
    }
    EXPECT_EQ(cell.server().count("GET", "/auth/complete"), 0u);
    EXPECT_EQ(describe(record().attempt), "beginning 1");
    EXPECT_EQ(log().substr(before), "");
}
