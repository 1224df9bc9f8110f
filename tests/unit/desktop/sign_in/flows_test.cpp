// The sign-in's paths end to end without a display: the fake shell's main window, the real
// loopback server and HTTP client, a fake cell, a fake kept-sign-in store and a manual clock.
#include "block_on.hpp"
#include "sign_in_fixture.hpp"

#include <algorithm>

#include <ks/desktop/navigation_policy.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/desktop/sign_in/retry.hpp>

using namespace sign_in_test;
namespace si = ks::desktop::sign_in;

namespace {

std::string view_url(const char* view, int attempt) {
    return std::string("kestrune://app/index.html?view=") + view + "&attempt=" + std::to_string(attempt);
}

std::optional<std::string> stored(const ks::test::FakeApp& app, const std::string& name) {
    for (const auto& c : app.cookies())
        if (c.name == name) return c.value;
    return std::nullopt;
}

} // namespace

TEST_F(SignIn, CompletesThroughTheBrowserKeepsAndSetsTheSessionAndShowsTheTarget) {
    start();
    request(login_url());

    // The start request carried the loopback port after the login URL's own pairs.
    auto starts = cell.server().requests("GET", "/auth/login");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].query, "returnTo=%2Fprojects&loopback=" + std::to_string(port));
    // No session cookie in the window: the cell was not asked whether it is signed in.
    EXPECT_EQ(cell.server().count("GET", "/api/me"), 0u);

    auto w = waiting();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->id, 1u);
    EXPECT_EQ(w->origin.href(), cell.origin());
    EXPECT_EQ(w->login.href(), login_url());
    EXPECT_EQ(w->sign_in, cell.sign_in_values().at(0));
    EXPECT_EQ(navigations(), std::vector<std::string>{view_url("signing-in", 1)});
    EXPECT_EQ(app->opened_urls(), std::vector<std::string>{cell.server().url("/authorize?flow=1")});

    auto answer = finish_in_browser();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find("You are signed in"), std::string::npos);

    // The cell got the browser's query as it came and only the attempt's sign-in cookie.
    auto completions = cell.server().requests("GET", "/auth/complete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].query, "code=code-1&state=s%2F1");
    EXPECT_EQ(completions[0].header("Cookie"), "ks_sign_in=" + cell.sign_in_values().at(0));

    const std::string session = cell.issued_sessions().at(0);
    EXPECT_EQ(store->value(cell.origin()), session);
    EXPECT_EQ(stored(*app, "ks_session"), session);
    EXPECT_EQ(navigations().back(), cell.origin() + "projects");
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"unminimize", "focus"}));
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(record().count, 1u);

    // A second return of the browser finds nothing waiting.
    EXPECT_EQ(loopback("/auth/complete?code=code-1").status, 409u);

    // No log line carries a code, a cookie value or a session.
    const auto& all = log();
    EXPECT_EQ(all.find("code-1"), std::string::npos) << all;
    EXPECT_EQ(all.find(cell.sign_in_values().at(0)), std::string::npos) << all;
    EXPECT_EQ(all.find(session), std::string::npos) << all;
}

TEST_F(SignIn, AWindowSignedInAlreadyDropsTheAttempt) {
    start();
    cell.add_session("live");
    app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    request(login_url());
    EXPECT_EQ(cell.server().requests("GET", "/api/me").at(0).header("Cookie"), "ks_session=live");
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(record().count, 1u);
    EXPECT_TRUE(navigations().empty()); // the request task leaves the window where it is
    EXPECT_EQ(log_count("the window is signed in; a request for a sign-in is ignored"), 1u);
}

TEST_F(SignIn, ARetryOfAWaitingAttemptStartsOverAndGoesBackWhenSignedIn) {
    start();
    request(login_url());
    ASSERT_TRUE(waiting());
    main->set_current_url("kestrune://app/index.html");
    EXPECT_EQ(main->invoke_wait("retry_sign_in", {{"attempt", 1}}), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    // Attempt 2 from the same login URL, with a new sign-in value; the browser opened again.
    auto w = waiting();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->id, 2u);
    EXPECT_EQ(w->login.href(), login_url());
    EXPECT_EQ(w->sign_in, cell.sign_in_values().at(1));
    EXPECT_EQ(app->opened_urls().size(), 2u);
    EXPECT_EQ(navigations().back(), view_url("signing-in", 2));

    // The page of attempt 1 is stale now.
    main->set_current_url("kestrune://app/index.html");
    main->invoke_wait("retry_sign_in", {{"attempt", 1}});
    EXPECT_EQ(log_count("a retry of an attempt already replaced is ignored attempt=1"), 1u);
    EXPECT_EQ(record().count, 2u);

    // Signed in meanwhile: a retry drops the attempt and sends the window to the organization.
    cell.add_session("live");
    app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    main->set_current_url("kestrune://app/index.html");
    main->invoke_wait("retry_sign_in", {{"attempt", 2}});
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(record().count, 3u);
    EXPECT_EQ(navigations().back(), cell.origin());
}

TEST_F(SignIn, CancelEndsTheAttemptAndTheBrowsersReturnFindsNothing) {
    start();
    request(login_url());
    main->set_current_url("kestrune://app/index.html");
    main->invoke_wait("cancel_sign_in", {{"attempt", 1}});
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(navigations().back(), cell.origin() + "sign-in");
    auto answer = finish_in_browser();
    EXPECT_EQ(answer.status, 409u);
    EXPECT_NE(answer.body.find("No sign-in is waiting"), std::string::npos);
    EXPECT_EQ(cell.server().count("GET", "/auth/complete"), 0u);
    EXPECT_FALSE(store->value(cell.origin()));
}

TEST_F(SignIn, ALateStartOfAnAttemptReplacedOrCancelledMeanwhileChangesNothing) {
    start();
    // A retry (or a connect, or a cancel) changed the record while attempt 1's start request
    // was with the cell; its start then finds the record as the other operation left it.
    const ks::desktop::SignIn replaced{ks::desktop::Beginning{url(login_url()), 2}, 2};
    const ks::desktop::SignIn cancelled{std::nullopt, 1};
    for (const auto& other : {replaced, cancelled}) {
        desktop->sign_in.set(other);
        ks::test::block_on(app->executor(), si::begin(1, desktop, url(login_url()), false));
        auto now = record();
        EXPECT_EQ(now.count, other.count);
        EXPECT_EQ(now.attempt.has_value(), other.attempt.has_value());
        if (now.attempt) {
            EXPECT_EQ(std::get<ks::desktop::Beginning>(*now.attempt).id, 2u);
        }
    }
    EXPECT_EQ(log_count("an attempt replaced while it began is dropped id=1"), 2u);
    EXPECT_TRUE(navigations().empty());
    EXPECT_TRUE(app->opened_urls().empty());
}

TEST_F(SignIn, StartFailuresShowTheFailedView) {
    struct Case {
        ks::test::Reply reply;
        std::string err;
    };
    const Case cases[] = {
        {{200, {}, "a page"}, "err=the cell answered 200 OK"},
        {{302, {}, ""}, "err=the cell answered without saying where to go"},
        {{302, {{"Location", "/sign-in/elsewhere"}, {"Set-Cookie", "ks_sign_in=v"}}, ""}, "does not parse"},
        {{302, {{"Location", "file:///etc/passwd"}, {"Set-Cookie", "ks_sign_in=v"}}, ""},
         "err=the cell sent the sign-in somewhere other than a web page"},
        {{302, {{"Location", "https://idp.example/authorize"}, {"Set-Cookie", "__Host-ks_sign_in=v"}}, ""},
         "err=the cell did not start a sign-in"},
    };
    start();
    int attempt = 0;
    for (const auto& c : cases) {
        cell.break_login(c.reply);
        request(login_url());
        ++attempt;
        EXPECT_FALSE(record().attempt) << c.err;
        EXPECT_EQ(navigations().back(), view_url("failed", attempt)) << c.err;
        const auto& all = log();
        const auto line = all.rfind("the sign-in did not start");
        ASSERT_NE(line, std::string::npos) << c.err;
        EXPECT_NE(all.find(c.err, line), std::string::npos) << all;
    }
    EXPECT_TRUE(app->opened_urls().empty());
}

TEST_F(SignIn, ABrowserThatDoesNotOpenShowsTheFailedViewAndTheAttemptStillWaits) {
    start();
    app->fail_open_url(ks::shell::Error{"no handler"});
    request(login_url());
    EXPECT_EQ(navigations(), (std::vector<std::string>{view_url("signing-in", 1), view_url("failed", 1)}));
    EXPECT_EQ(log_count("the system browser did not open err=no handler"), 1u);
    ASSERT_TRUE(waiting());
    // A browser that comes back all the same still completes the attempt.
    EXPECT_EQ(browse(cell.server().url("/authorize?flow=1")).status, 200u);
}

TEST_F(SignIn, ASecondRequestWhileOneIsUnderWayIsIgnoredUntilItIsStale) {
    start();
    request(login_url());
    clock->advance(599s);
    request(login_url());
    EXPECT_EQ(log_count("a sign-in is under way; another request for one is ignored"), 1u);
    EXPECT_EQ(record().count, 1u);
    clock->advance(1s);
    request(login_url());
    EXPECT_EQ(record().count, 2u);
    ASSERT_TRUE(waiting());
    EXPECT_EQ(waiting()->sign_in, cell.sign_in_values().at(1));
}

// A cell that rejects every session it issues sends the window back to /auth/login after each
// completion; a provider that lets the browser through at once would close the circle again and
// again. The page's own requests stop opening the browser; a person's click still opens it, once.
TEST_F(SignIn, ACellThatRejectsEverySessionCannotOpenBrowserAfterBrowser) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(5s));
    const int paced = static_cast<int>(si::paced_completions) + 1;
    request(login_url());
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), si::paced_completions);
    EXPECT_EQ(navigations().back(), view_url("failed", paced + 1));
    EXPECT_FALSE(record().attempt);
    const auto warnings = [&] {
        return line_count("WARN", "ks_desktop::sign_in",
                          "sign-ins of this organization keep completing without the window staying signed in");
    };
    // Only the request that sent a completion back says so; the one after it had none to send.
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(line_count("INFO", "ks_desktop::sign_in", "a page asked again for a sign-in that is paced"), 1u);

    // The failed view leads back to the sign-in page, where the person's click opens the browser;
    // the page's bounce after that completion is paced at once, a second or an hour later.
    for (const auto later : {std::chrono::seconds(1), std::chrono::seconds(3600)}) {
        clock->advance(later);
        const auto opened = app->opened_urls().size();
        request(login_url(), si::Asker::Person);
        EXPECT_EQ(app->opened_urls().size(), opened + 1);
        ASSERT_TRUE(waiting());
        EXPECT_EQ(finish_in_browser().status, 200u);
        clock->advance(1s);
        request(login_url());
        EXPECT_EQ(app->opened_urls().size(), opened + 1) << later.count() << " s later";
    }
    EXPECT_EQ(warnings(), 3u);

    // A completion after which a page of the organization shows for the bounce span ends the
    // pacing.
    request(login_url(), si::Asker::Person);
    EXPECT_EQ(finish_in_browser().status, 200u);
    page_loaded("projects");
    clock->advance(si::bounce_span);
    const auto opened = app->opened_urls().size();
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), opened + 1);
    EXPECT_EQ(warnings(), 3u);
}

// Once paced, the failed view's way back to sign-in is the person's: the sign-in page that
// forwards to /auth/login by itself opens the browser exactly once for each press, and the
// broken cell's bounce after it brings the failed view back.
TEST_F(SignIn, TheFailedViewsWayBackOpensTheBrowserOnceEvenWhenTheSignInPageForwards) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    ASSERT_FALSE(record().attempt);
    const auto failed = [&] { return record().count; };
    for (const auto later : {std::chrono::seconds(1), std::chrono::seconds(120)}) {
        clock->advance(later);
        const auto opened = app->opened_urls().size();
        main->invoke_wait("cancel_sign_in", {{"attempt", failed()}});
        EXPECT_EQ(navigations().back(), cell.origin() + "sign-in");
        clock->advance(2s); // the cell's sign-in page forwards by itself
        request(login_url());
        ASSERT_EQ(app->opened_urls().size(), opened + 1) << later.count() << " s later\n" << log();
        EXPECT_EQ(finish_in_browser().status, 200u);
        page_loaded("projects");
        request(login_url());
        EXPECT_EQ(app->opened_urls().size(), opened + 1);
        EXPECT_EQ(navigations().back(), view_url("failed", static_cast<int>(failed())));
    }
    // A press whose page showed for the person span before a request came counts no more.
    const auto opened = app->opened_urls().size();
    main->invoke_wait("cancel_sign_in", {{"attempt", failed()}});
    page_loaded("sign-in");
    clock->advance(si::person_span);
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), opened);
}

// The span of the person's asking counts from the page it led to: a cell whose sign-in page
// takes 35 s to answer still gets the press's sign-in, once.
TEST_F(SignIn, TheWayBackToASlowSignInPageOpensTheBrowserOnce) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto opened = app->opened_urls().size();
    main->invoke_wait("cancel_sign_in", {{"attempt", record().count}});
    clock->advance(35s);
    page_loaded("sign-in");
    clock->advance(1s);
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), opened + 1) << log();
}

// A paced cell that comes to accept the session the window holds: the way back's sign-in finds
// the window signed in and sends it to the organization, where the person is signed in,
// instead of leaving it on the sign-in page that asked.
TEST_F(SignIn, TheWayBackSendsAWindowSignedInMeanwhileToTheOrganization) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto opened = app->opened_urls().size();
    cell.reject_sessions(false);
    main->invoke_wait("cancel_sign_in", {{"attempt", record().count}});
    ASSERT_EQ(navigations().back(), cell.origin() + "sign-in");
    request(login_url());
    EXPECT_EQ(navigations().back(), cell.origin()) << log();
    EXPECT_EQ(app->opened_urls().size(), opened);
    EXPECT_FALSE(record().attempt);
}

// The person's request that finds the window signed in ends the pacing: the cell accepts the
// sessions it issues now. When that session ends later, the page's request for the sign-in
// opens the browser as on any working cell, not the failed view.
TEST_F(SignIn, AWindowFoundSignedInOnThePersonsRequestEndsThePacing) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto opened = app->opened_urls().size();
    cell.reject_sessions(false);
    request(login_url(), si::Asker::Person);
    ASSERT_EQ(navigations().back(), cell.origin()) << log();

    clock->advance(1h);
    cell.reject_sessions(true); // the session ends
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), opened + 1) << log();
    EXPECT_EQ(navigations().back(), view_url("signing-in", static_cast<int>(record().count))) << log();
}

// A window signed in with no pacing record, as after a start with a kept sign-in: a page that
// asks for the sign-in is left where it is, the person's request takes the window to the
// organization, and neither opens the browser.
TEST_F(SignIn, AWindowSignedInGoesToTheOrganizationOnlyOnThePersonsRequest) {
    start();
    cell.add_session("live");
    app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    request(login_url());
    EXPECT_TRUE(navigations().empty()) << log();
    request(login_url(), si::Asker::Person);
    EXPECT_EQ(navigations(), std::vector<std::string>{cell.origin()}) << log();
    EXPECT_TRUE(app->opened_urls().empty());
}

// The person who closed the browser's tab and asks for the sign-in again while the attempt
// still waits sees that attempt's signing-in view, with its way to try again or cancel, at any
// age of the attempt. A page's request meanwhile changes nothing.
TEST_F(SignIn, ThePersonsRequestWhileAnAttemptWaitsShowsIt) {
    start();
    request(login_url());
    ASSERT_TRUE(waiting());
    const auto id = static_cast<int>(waiting()->id);
    for (const auto later : {31s, 269s, 291s}) {
        clock->advance(later);
        ks::desktop::navigate_main(*desktop, url(organization() + "elsewhere"));
        request(login_url());
        EXPECT_EQ(navigations().back(), organization() + "elsewhere") << later.count();
        request(login_url(), si::Asker::Person);
        EXPECT_EQ(navigations().back(), view_url("signing-in", id)) << later.count();
    }
    EXPECT_EQ(app->opened_urls().size(), 1u);
    EXPECT_EQ(record().count, 1u);
    EXPECT_EQ(log_count("a sign-in is under way; another request for one is ignored"), 6u);
}

// Connecting to the organization again is the person's asking for it, as the way back is.
TEST_F(SignIn, ConnectingToAPacedOrganizationOpensTheBrowserForTheSignInItsPageAsksFor) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto opened = app->opened_urls().size();
    main->invoke_wait("connect", {{"address", cell.origin()}});
    ASSERT_EQ(navigations().back(), cell.origin()) << log();
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), opened + 1) << log();
}

// A link that asks for a new window lands in the main window: the person's click on it is the
// person's request for the sign-in, a page's own is the page's. Neither loads /auth/login.
TEST_F(SignIn, ANewWindowForTheSignInIsAskedForByWhoeverAskedForTheWindow) {
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    const auto new_window = ks::desktop::main_window_new_window(app, desktop);
    const int paced = static_cast<int>(si::paced_completions) + 1;
    // The engine's gesture flag alone is no press of the person's.
    app->run_on_main([&] { new_window({login_url(), true}); });
    ASSERT_TRUE(eventually([&] { return navigations().back() == view_url("failed", paced); })) << log();
    EXPECT_EQ(app->opened_urls().size(), si::paced_completions);

    const auto press = ks::desktop::main_window_press(desktop);
    app->run_on_main([&] {
        press({});
        new_window({login_url(), true});
    });
    ASSERT_TRUE(eventually([&] { return app->opened_urls().size() == si::paced_completions + 1; })) << log();
    EXPECT_EQ(waiting()->id, static_cast<std::uint64_t>(paced + 1));
    for (const auto& navigation : navigations()) EXPECT_EQ(navigation.find("/auth/login"), std::string::npos);
}

// A broken cell whose pages take 12 s to load, as the main window's page-load policy hears of
// them: each page starts loading at once after the completion, finishes 12 s later and asks for
// the sign-in a second after that. Only the finish shows the page: three browsers, not four.
TEST_F(SignIn, ASlowBrokenCellsLoadsAreJudgedByTheirFinish) {
    cell.reject_sessions(true);
    start();
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    const auto load = [&](ks::shell::PageLoadPhase phase) {
        app->run_on_main([&] { page_load(organization() + "projects", phase); });
    };
    for (std::size_t round = 1; round <= si::paced_completions + 1; ++round) {
        request(login_url());
        if (round > si::paced_completions) break;
        ASSERT_EQ(app->opened_urls().size(), round) << log();
        EXPECT_EQ(finish_in_browser().status, 200u);
        load(ks::shell::PageLoadPhase::Started);
        clock->advance(12s);
        load(ks::shell::PageLoadPhase::Finished);
        clock->advance(1s);
    }
    EXPECT_EQ(app->opened_urls().size(), si::paced_completions) << log();
}

// A page that signs the person out and sends the window back to sign-in by itself, each time
// after the window showed the organization for a while, is never paced, however often it does
// so, and however long its pages take.
TEST_F(SignIn, APageThatSignsOutAfterAWhileIsNeverPaced) {
    cell.reject_sessions(true);
    start();
    for (std::size_t round = 1; round <= 2 * si::paced_completions; ++round) {
        request(login_url());
        ASSERT_EQ(app->opened_urls().size(), round) << log();
        EXPECT_EQ(finish_in_browser().status, 200u);
        clock->advance(12s); // a slow page
        page_loaded("projects");
        clock->advance(si::bounce_span + 1s);
    }
    EXPECT_EQ(line_count("WARN", "ks_desktop::sign_in", "sign-ins of this organization keep completing"), 0u);
}

// Pages of the organization as the page-load policy hears of them: some show at once and never
// finish (a live camera image), some show at once and finish when their session check arrives,
// some answer late. After each completion, the page commits and finishes as the case says, and
// asks for the sign-in again when its session ends. A page that the person uses for a minute is
// a sign-in that stayed, however long it goes on loading; a broken cell stays paced however late
// its page or its session check comes.
TEST_F(SignIn, APageThatShowsIsJudgedByHowLongItShowedWhetherOrNotItFinishes) {
    using Phase = ks::shell::PageLoadPhase;
    struct Case {
        const char* name;
        std::chrono::milliseconds commit;                // after the completion
        std::optional<std::chrono::milliseconds> finish; // after the commit; none: never
        std::chrono::milliseconds asks;                  // after the commit, or the finish if any
        std::size_t rounds;
        std::size_t launches;
        bool paced;
    };
    const Case cases[] = {
        {"never finishes; the session ends after a minute, four times", 500ms, std::nullopt, 60s, 5, 5, false},
        {"never finishes; a broken cell asks at once", 500ms, std::nullopt, 1s, 4, 3, true},
        {"its session check arrives 20 s after it showed", 500ms, 20s, 500ms, 4, 3, true},
        {"it answers in 60 s", 60s, 0ms, 1s, 4, 3, true},
    };
    cell.reject_sessions(true); // whenever the page asks, its session has ended
    start();
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    const auto page = [&](Phase phase) { app->run_on_main([&] { page_load(organization() + "projects", phase); }); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->sign_in.set({});
        clock->advance(1h);
        const auto opened = app->opened_urls().size();
        for (std::size_t round = 1; round <= c.rounds; ++round) {
            request(login_url());
            if (app->opened_urls().size() == opened + round) {
                EXPECT_EQ(finish_in_browser().status, 200u);
            }
            clock->advance(c.commit);
            page(Phase::Started);
            page(Phase::Committed);
            if (c.finish) {
                clock->advance(*c.finish);
                page(Phase::Finished);
            }
            clock->advance(c.asks);
        }
        EXPECT_EQ(app->opened_urls().size(), opened + c.launches) << log();
        EXPECT_EQ(navigations().back() == view_url("failed", static_cast<int>(record().count)), c.paced) << log();
    }
}

// On a paced organization, the person's press lets the page's own request for the sign-in
// through, once, within 5 s: a sign-in button whose handler asks its server first, a sign-out
// link that the cell redirects to its sign-in, a button that goes to a sign-in page which
// forwards. A press long before, text typed (whatever the engine's gesture flag says), or no
// press at all leave the organization paced.
TEST_F(SignIn, APressLetsAPacedPagesRequestForTheSignInThroughWithinFiveSeconds) {
    using Kind = ks::shell::Press::Kind;
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto navigation = ks::desktop::main_window_navigation(app, desktop);
    const auto press = ks::desktop::main_window_press(desktop);
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    struct Case {
        const char* name;
        std::vector<ks::shell::Press> presses;
        const char* led_to = nullptr;    // the page the press led to, which starts loading first
        std::chrono::milliseconds after; // the page's request, after the last press
        bool gesture = false;            // the engine's gesture flag on the page's request
        bool opens = false;
    };
    const Case cases[] = {
        {"no press", {}, nullptr, 0ms},
        {"a press 5 s before", {{}}, nullptr, 5s},
        {"letters typed into a field", {{Kind::Key, "a"}, {Kind::Key, "b"}, {Kind::Key, "BackSpace"}}, nullptr, 300ms},
        {"a letter typed; the engine flags the request as a gesture", {{Kind::Key, "a"}}, nullptr, 300ms, true},
        {"Tab to the button", {{Kind::Key, "Tab"}}, nullptr, 300ms},
        {"a click; the button asks its server first", {{}}, nullptr, 1500ms, false, true},
        {"Return on the button", {{Kind::Key, "Tab"}, {Kind::Key, "Return"}}, nullptr, 1500ms, false, true},
        {"a sign-out link that the cell redirects to its sign-in", {{}}, "logout", 200ms, false, true},
        {"a double-click on that link", {{}, {}}, "logout", 200ms, false, true},
        {"a button that asks its server, then goes to a sign-in page that forwards", {{}}, "sign-in", 2s, false, true},
        {"the page a click led to asks 5 s after the click", {{}}, "projects", 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(1h);
        const auto opened = app->opened_urls().size();
        const auto shown = navigations().size();
        app->run_on_main([&] {
            for (const auto& p : c.presses) press(p);
            if (c.led_to) page_load(organization() + c.led_to, ks::shell::PageLoadPhase::Started);
        });
        clock->advance(c.after);
        app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, c.gesture})); });
        ASSERT_TRUE(eventually([&] { return navigations().size() > shown; })) << log();
        const int id = static_cast<int>(record().count);
        EXPECT_EQ(navigations().back(), view_url(c.opens ? "signing-in" : "failed", id)) << log();
        EXPECT_EQ(app->opened_urls().size(), opened + (c.opens ? 1 : 0));
        if (!c.opens) continue;
        // The broken cell's bounce after that sign-in brings the failed view back, also while
        // the press's span lasts: the sign-in used the press up.
        EXPECT_EQ(finish_in_browser().status, 200u);
        const auto completed = navigations().size();
        app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, false})); });
        ASSERT_TRUE(eventually([&] { return navigations().size() > completed; })) << log();
        EXPECT_EQ(navigations().back(), view_url("failed", id + 1)) << log();
        EXPECT_EQ(app->opened_urls().size(), opened + 1);
    }
}

// On a paced organization, after "Back to sign-in", one press opens one thing. A click that
// sends a page or a window of another site to the browser, or "Try again" whose sign-in the
// provider lets straight through, used the press and the way back: the page the window then
// comes to asks for the sign-in on its own, and is paced.
TEST_F(SignIn, OnePressOpensOneThingAlsoWhenThePageItLedToAsksForTheSignIn) {
    using Phase = ks::shell::PageLoadPhase;
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto navigation = ks::desktop::main_window_navigation(app, desktop);
    const auto new_window = ks::desktop::main_window_new_window(app, desktop);
    const auto press = ks::desktop::main_window_press(desktop);
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    const std::string site = "http://127.0.0.1:1/elsewhere";
    // The second click lands on the page the window already left.
    const auto double_click_to_site = [&] {
        press({});
        clock->advance(60ms);
        press({});
        EXPECT_TRUE(navigation({site, std::nullopt, true}));
        page_load(site, Phase::Started);
        page_load(organization(), Phase::Started);
    };
    struct Case {
        const char* name;
        std::function<void()> pressed; // the press and what it leads to, up to the browser's launch
        bool try_again = false;        // the press is "Try again" on a sign-in that waits
        std::size_t launches = 1;
    };
    const Case cases[] = {
        {"a link to another site: the site goes to the browser, the window home",
         [&] {
             press({});
             EXPECT_TRUE(navigation({site, std::nullopt, true}));
             page_load(site, Phase::Started);
         }},
        {"the organization's link, whose page goes on to another site",
         [&] {
             press({});
             page_load(organization() + "portal", Phase::Started);
             page_load(site, Phase::Started);
         }},
        {"a link with a new-window target to another site",
         [&] {
             press({});
             new_window({site, true});
         }},
        {"a mail link",
         [&] {
             press({});
             EXPECT_FALSE(navigation({"mailto:help@cell.example", std::nullopt, true}));
         }},
        {"a double-click on a link to another site", double_click_to_site},
        {"a double-click on a link to another site, then a click on another",
         [&] {
             double_click_to_site();
             clock->advance(2s);
             press({});
             EXPECT_TRUE(navigation({site + "/more", std::nullopt, true}));
             page_load(site + "/more", Phase::Started);
             page_load(organization(), Phase::Started);
         },
         false, 2},
        {"Try again", [&] { press({}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(1h);
        app->run_on_main([&] { press({}); });
        main->set_current_url("kestrune://app/index.html?view=failed");
        main->invoke_wait("cancel_sign_in", {{"attempt", record().count}}); // "Back to sign-in"
        page_loaded("sign-in");
        clock->advance(2s);
        if (c.try_again) {
            // The person's sign-in from the sign-in page waits for a browser that did not come back.
            app->run_on_main([&] {
                press({});
                EXPECT_FALSE(navigation({login_url(), std::nullopt, true}));
            });
            ASSERT_TRUE(eventually([&] { return waiting().has_value(); })) << log();
            clock->advance(1min);
        }
        const auto opened = app->opened_urls().size();
        app->run_on_main(c.pressed);
        if (c.try_again) {
            main->set_current_url("kestrune://app/index.html");
            main->invoke_wait("retry_sign_in", {{"attempt", static_cast<int>(record().count)}});
        }
        ASSERT_EQ(app->opened_urls().size(), opened + c.launches) << log();
        if (c.try_again) {
            EXPECT_EQ(finish_in_browser().status, 200u);
        }
        clock->advance(1500ms);
        app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, false})); });
        ASSERT_TRUE(eventually([&] {
            return navigations().back() == view_url("failed", static_cast<int>(record().count));
        })) << log();
        EXPECT_EQ(app->opened_urls().size(), opened + c.launches) << log();
    }
}

// The way back to sign-in and a connect, on a paced organization whose sign-in page goes through
// a provider's page on another host: that page goes to the browser and the window home, whose
// page asks for the sign-in. The press asked for that sign-in, and it opens the browser.
TEST_F(SignIn, TheWayBackAndAConnectOpenTheSignInAlsoWhereTheSignInPageGoesThroughAnotherHost) {
    using Phase = ks::shell::PageLoadPhase;
    ASSERT_NO_FATAL_FAILURE(bounce_until_paced(1s));
    request(login_url());
    const auto navigation = ks::desktop::main_window_navigation(app, desktop);
    const auto press = ks::desktop::main_window_press(desktop);
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    const std::string provider = "http://127.0.0.1:1/authorize";
    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"Back to sign-in",
         [&] {
             main->invoke_wait("cancel_sign_in", {{"attempt", record().count}});
         }},
        // The second press reaches the window, not the view that has begun to go.
        {"Back to sign-in pressed twice",
         [&] {
             main->invoke_wait("cancel_sign_in", {{"attempt", record().count}});
             clock->advance(150ms);
             app->run_on_main([&] { press({}); });
         }},
        {"a connect",
         [&] {
             main->invoke_wait("connect", {{"address", cell.origin()}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(1h);
        const auto opened = app->opened_urls().size();
        app->run_on_main([&] { press({}); });
        main->set_current_url("kestrune://app/index.html?view=failed");
        c.ask();
        app->run_on_main([&] {
            page_load(organization() + "sign-in", Phase::Started);
            page_load(provider, Phase::Started);
        });
        clock->advance(1s);
        app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, false})); });
        ASSERT_TRUE(eventually([&] { return app->opened_urls().size() == opened + 2; })) << log();
        EXPECT_EQ(app->opened_urls()[opened], provider);
        const int id = static_cast<int>(record().count);
        EXPECT_EQ(navigations().back(), view_url("signing-in", id)) << log();
        // The broken cell's bounce after that sign-in brings the failed view back.
        EXPECT_EQ(finish_in_browser().status, 200u);
        request(login_url());
        EXPECT_EQ(navigations().back(), view_url("failed", id + 1)) << log();
    }
}

// A working cell: the person signs in, looks at the organization for a few seconds and signs
// out, three times, through a sign-out link that the cell redirects to its sign-in, a button
// that goes to a sign-in page which forwards, or a sign-out that goes through the provider's
// logout page on another host, which the window sends to the browser. Each sign-out opens the
// sign-in in the browser, and the cell is never paced however short the visits.
TEST_F(SignIn, QuickSignOutsAreThePersonsRequestsForTheSignIn) {
    using Phase = ks::shell::PageLoadPhase;
    const std::string provider = "http://127.0.0.1:1/logout";
    struct Case {
        const char* name;
        const char* led_to;              // the page the press led to
        std::chrono::milliseconds after; // the request for the sign-in after the press
        bool through_provider = false;   // the page the press led to answers with the provider's
    };
    const Case cases[] = {
        {"a sign-out link that the cell redirects to its sign-in", "logout", 100ms},
        {"a sign-out button that asks its server, then a sign-in page that forwards", "sign-in", 1500ms},
        {"a sign-out link that the cell redirects to the provider's logout page", "logout", 800ms, true},
    };
    const auto sign_ins = [&] {
        const auto opened = app->opened_urls();
        return static_cast<std::size_t>(
            std::count_if(opened.begin(), opened.end(), [&](const std::string& url) { return url != provider; }));
    };
    start();
    const auto navigation = ks::desktop::main_window_navigation(app, desktop);
    const auto press = ks::desktop::main_window_press(desktop);
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    const auto page = [&](const char* path, Phase phase) {
        app->run_on_main([&] { page_load(organization() + path, phase); });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->sign_in.set({});
        clock->advance(1h);
        const auto opened = sign_ins();
        request(login_url());
        for (std::size_t round = 1; round <= 2 * si::paced_completions; ++round) {
            ASSERT_EQ(sign_ins(), opened + round) << log();
            EXPECT_EQ(finish_in_browser().status, 200u);
            clock->advance(300ms);
            page("projects", Phase::Started);
            page("projects", Phase::Committed);
            page("projects", Phase::Finished);
            clock->advance(3s);
            cell.end_sessions();
            app->run_on_main([&] {
                press({});
                page_load(organization() + c.led_to, Phase::Started);
                if (c.through_provider) page_load(provider, Phase::Started);
            });
            clock->advance(c.after);
            app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, false})); });
            ASSERT_TRUE(eventually([&] { return sign_ins() == opened + round + 1; })) << log();
        }
        for (const auto& shown : navigations()) EXPECT_EQ(shown.find("view=failed"), std::string::npos) << log();
        EXPECT_EQ(line_count("WARN", "ks_desktop::sign_in", "sign-ins of this organization keep completing"), 0u);
    }
}

// A cell that rejects every session, whose page the person leaves for another site at each round,
// a second after it loaded: by a link, or by a click the page answers with a window of another
// site. Each click opens that site alone: the page's request for the sign-in 3 s later is its
// own, and the loop is paced after three sign-ins, as without the clicks.
TEST_F(SignIn, ClicksToAnotherSiteLeaveABrokenCellsLoopPaced) {
    using Phase = ks::shell::PageLoadPhase;
    const std::string site = "http://127.0.0.1:1/docs";
    const Phase phases[] = {Phase::Started, Phase::Committed, Phase::Finished};
    cell.reject_sessions(true);
    start();
    const auto navigation = ks::desktop::main_window_navigation(app, desktop);
    const auto new_window = ks::desktop::main_window_new_window(app, desktop);
    const auto press = ks::desktop::main_window_press(desktop);
    const auto page_load = ks::desktop::main_window_page_load(desktop);
    for (const bool in_window : {false, true}) {
        SCOPED_TRACE(in_window ? "a window of another site on a click" : "a link to another site");
        desktop->sign_in.set({});
        clock->advance(1h);
        const auto opened = app->opened_urls().size();
        request(login_url());
        for (std::size_t round = 1; round <= si::paced_completions; ++round) {
            ASSERT_EQ(app->opened_urls().size(), opened + 2 * round - 1) << log();
            EXPECT_EQ(finish_in_browser().status, 200u);
            clock->advance(300ms);
            app->run_on_main([&] {
                for (const auto phase : phases) page_load(organization() + "projects", phase);
            });
            clock->advance(1s);
            app->run_on_main([&] {
                press({});
                if (in_window) {
                    new_window({site, true});
                    return;
                }
                EXPECT_TRUE(navigation({site, std::nullopt, true}));
                page_load(site, Phase::Started);
                for (const auto phase : phases) page_load(organization(), phase);
            });
            clock->advance(3s);
            const auto shown = navigations().size();
            app->run_on_main([&] { EXPECT_FALSE(navigation({login_url(), std::nullopt, false})); });
            ASSERT_TRUE(eventually([&] { return navigations().size() > shown; })) << log();
        }
        EXPECT_EQ(navigations().back(), view_url("failed", static_cast<int>(record().count))) << log();
        const auto all = app->opened_urls();
        EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(opened), all.end(), site), 3) << log();
        EXPECT_EQ(all.size(), opened + 6) << log();
    }
}

// A page's request that finds the window signed in (the cell accepted its session for a moment)
// says nothing of the bounces before it: only the person's request ends the pacing.
TEST_F(SignIn, APagesRequestThatFindsTheWindowSignedInKeepsTheBouncesCounted) {
    cell.reject_sessions(true);
    start();
    for (int round = 0; round < 2; ++round) {
        request(login_url());
        EXPECT_EQ(finish_in_browser().status, 200u);
        clock->advance(1s);
    }
    cell.reject_sessions(false);
    request(login_url());
    ASSERT_EQ(app->opened_urls().size(), 2u) << log();
    cell.reject_sessions(true);
    request(login_url());
    ASSERT_EQ(app->opened_urls().size(), 3u) << log();
    EXPECT_EQ(finish_in_browser().status, 200u);
    clock->advance(1s);
    request(login_url());
    EXPECT_EQ(app->opened_urls().size(), 3u) << log();
    EXPECT_EQ(navigations().back(), view_url("failed", static_cast<int>(record().count))) << log();
}

// Each case is a sequence of completions, page loads of the organization, the person's acts and
// requests, with what each request comes to; times are after a fixed start.
TEST(SignInPace, APageIsPacedAfterBouncesUntilTheWindowStaysSignedIn) {
    using ks::test::url;
    using ms = std::chrono::milliseconds;
    using P = si::Pacing;
    const auto t0 = ks::clock::Monotonic::time_point{} + std::chrono::hours(1);
    const auto a = url("https://a.example/");
    const auto b = url("https://b.example/");
    struct Event {
        enum { Completion, Load, Commit, PersonAsked, PersonLeft, PersonToSite, Request, Click } kind;
        ks::url::Url origin;
        ms at;
        P pacing = P::Open; // of a request
    };
    const auto done = [](const ks::url::Url& o, ms at) { return Event{Event::Completion, o, at}; };
    const auto load = [](const ks::url::Url& o, ms at) { return Event{Event::Load, o, at}; };
    const auto commit = [](const ks::url::Url& o, ms at) { return Event{Event::Commit, o, at}; };
    const auto back = [](const ks::url::Url& o, ms at) { return Event{Event::PersonAsked, o, at}; };
    // The person's press led to the organization, whose page sent them to another site (for every
    // organization): a sign-out through a provider's page.
    const auto left = [&](ms at) { return Event{Event::PersonLeft, a, at}; };
    // The person's press went straight to another site: a link, a window, a mail link.
    const auto to_site = [&](ms at) { return Event{Event::PersonToSite, a, at}; };
    const auto asks = [](const ks::url::Url& o, ms at, P pacing) { return Event{Event::Request, o, at, pacing}; };
    const auto click = [](const ks::url::Url& o, ms at) { return Event{Event::Click, o, at}; };
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    // Three completions, each bounced one second after it, from t0 on.
    const auto loop = [&](const ks::url::Url& o, ms from = ms(0)) {
        return std::vector<Event>{done(o, from),      asks(o, from + 1s, P::Open),
                                  done(o, from + 2s), asks(o, from + 3s, P::Open),
                                  done(o, from + 4s), asks(o, from + 5s, P::Bounced)};
    };
    const auto then = [](std::vector<Event> first, std::initializer_list<Event> more) {
        first.insert(first.end(), more);
        return first;
    };
    // Three completions whose pages each finish loading `page` after them and bounce a second later.
    const auto slow_loop = [&](const ks::url::Url& o, ms page) {
        std::vector<Event> events;
        ms at{0};
        for (int round = 1; round <= 3; ++round) {
            events.push_back(done(o, at));
            events.push_back(load(o, at + page));
            events.push_back(asks(o, at + page + 1s, round < 3 ? P::Open : P::Bounced));
            at += page + 2s;
        }
        return events;
    };
    // Two completions bounced, then a third with the events given.
    const auto two_then = [&](std::initializer_list<Event> more) {
        return then({done(a, 0ms), asks(a, 1s, P::Open), done(a, 2s), asks(a, 3s, P::Open)}, more);
    };
    const Case cases[] = {
        {"a first request", {asks(a, 0ms, P::Open)}},
        {"three bounces within the span", loop(a)},
        {"a request a bounce span after the page loaded finds the window stayed signed in",
         two_then({done(a, 4s), load(a, 5s), asks(a, 15s, P::Open)})},
        {"just within the bounce span after the load",
         two_then({done(a, 4s), load(a, 5s), asks(a, 14'999ms, P::Bounced)})},
        {"a redirect straight back: no page loaded, however late the request",
         two_then({done(a, 4s), asks(a, 50s, P::Bounced)})},
        {"a slow page: the span counts from its load, not from the completion",
         {done(a, 0ms), load(a, 12s), asks(a, 13s, P::Open), done(a, 20s), load(a, 32s), asks(a, 33s, P::Open),
          done(a, 40s), load(a, 52s), asks(a, 53s, P::Bounced)}},
        {"the stay counts from the first page loaded: the window went on from page to page",
         two_then({done(a, 4s), load(a, 5s), load(a, 12s), asks(a, 16s, P::Open)})},
        // A page that shows and never finishes: the stay counts from its commit.
        {"a page that never finishes, shown for the shown span",
         two_then({done(a, 4s), commit(a, 5s), asks(a, 50s, P::Open)})},
        {"just within the shown span after the commit",
         two_then({done(a, 4s), commit(a, 5s), asks(a, 49'999ms, P::Bounced)})},
        {"the shown span counts from the first commit",
         two_then({done(a, 4s), commit(a, 5s), commit(a, 40s), asks(a, 51s, P::Open)})},
        {"a commit before the completion does not count",
         two_then({commit(a, 3'500ms), done(a, 4s), asks(a, 60s, P::Bounced)})},
        {"a page loaded before the completion does not count",
         two_then({load(a, 3'500ms), done(a, 4s), asks(a, 15s, P::Bounced)})},
        {"the bounce is judged by the latest completion's loads",
         two_then({done(a, 4s), load(a, 5s), done(a, 8s), asks(a, 16s, P::Bounced)})},
        // A broken cell's loop is paced however long its rounds take: a page that takes 20 s,
        // 25 s or 5 minutes to load bounces as surely as one that loads at once.
        {"rounds of 20 s", slow_loop(a, 20s)},
        {"rounds of 25 s", slow_loop(a, 25s)},
        {"rounds of 5 minutes", slow_loop(a, 300s)},
        {"bounces half an hour apart",
         {done(a, 0ms), asks(a, 1s, P::Open), done(a, 1800s), asks(a, 1801s, P::Open), done(a, 3600s),
          asks(a, 3601s, P::Bounced)}},
        {"a stay clears bounces counted long before it",
         two_then({done(a, 3600s), load(a, 3601s), asks(a, 3612s, P::Open), done(a, 3613s), asks(a, 3614s, P::Open),
                   done(a, 3615s), asks(a, 3616s, P::Open), done(a, 3617s), asks(a, 3618s, P::Bounced)})},
        {"a person's request soon after a completion is no bounce",
         {done(a, 0ms), asks(a, 1s, P::Open), done(a, 2s), click(a, 3s), done(a, 4s), asks(a, 5s, P::Open)}},
        {"paced without a completion since", then(loop(a), {asks(a, 3600s, P::Held)})},
        {"a stay without a completion does not end the pacing", then(loop(a), {load(a, 10s), asks(a, 30s, P::Held)})},
        {"a click after the span: its completion bounced is paced at once",
         then(loop(a), {click(a, 3600s), done(a, 3600s), asks(a, 3601s, P::Bounced)})},
        {"a signed-in stay ends the pacing, and the count starts again",
         then(loop(a), {done(a, 100s), load(a, 101s), asks(a, 112s, P::Open), done(a, 113s), asks(a, 114s, P::Open),
                        done(a, 115s), asks(a, 116s, P::Open)})},
        {"a stay within a minute of two bounces forgets them",
         two_then({done(a, 4s), load(a, 5s), asks(a, 16s, P::Open), done(a, 17s), asks(a, 18s, P::Open)})},
        {"a completion settles the one before it",
         two_then({done(a, 4s), load(a, 5s), done(a, 16s), asks(a, 17s, P::Open)})},
        {"a completion superseded before any request neither bounces nor stays",
         {done(a, 0ms), done(a, 1s), asks(a, 2s, P::Open), done(a, 3s), asks(a, 4s, P::Open)}},
        {"the way back soon after: the next request is the person's",
         then(loop(a), {back(a, 10s), asks(a, 12s, P::Person), done(a, 20s), asks(a, 21s, P::Bounced)})},
        {"the way back an hour after the loop",
         then(loop(a), {back(a, 3600s), asks(a, 3602s, P::Person), asks(a, 3603s, P::Held)})},
        // The person span counts from the first page of the organization loaded after the act.
        {"the way back just within the person span of its page",
         then(loop(a), {back(a, 10s), load(a, 11s), load(a, 30s), asks(a, 40'999ms, P::Person)})},
        {"a second press counts from the page it led to",
         then(loop(a), {back(a, 10s), load(a, 11s), back(a, 50s), load(a, 51s), asks(a, 52s, P::Person)})},
        {"the way back's page loaded long before the request",
         then(loop(a), {back(a, 10s), load(a, 11s), asks(a, 41s, P::Held)})},
        {"the way back's page finishes 35 s after the press",
         then(loop(a), {back(a, 10s), load(a, 45s), asks(a, 46s, P::Person)})},
        {"the way back's page still loading long after the press",
         then(loop(a), {back(a, 10s), asks(a, 100s, P::Person)})},
        {"a load before the way back does not count",
         then(loop(a), {load(a, 9s), back(a, 10s), asks(a, 45s, P::Person)})},
        {"the person's click uses the way back up",
         then(loop(a), {back(a, 10s), click(a, 11s), asks(a, 12s, P::Held)})},
        {"the way back to another organization", then(loop(a), {back(b, 10s), asks(a, 11s, P::Held)})},
        // A sign-out through a provider's page on another host: the press sends that page out,
        // and the page the window comes home to asks for the sign-in.
        {"a request after the person went elsewhere is no bounce, once",
         two_then({done(a, 4s), left(5s), asks(a, 6s, P::Open), done(a, 7s), asks(a, 8s, P::Bounced)})},
        {"quick sign-outs through another host",
         {done(a, 0ms), left(3s), asks(a, 4s, P::Open), done(a, 5s), left(8s), asks(a, 9s, P::Open), done(a, 10s),
          left(13s), asks(a, 14s, P::Open), done(a, 15s), left(18s), asks(a, 19s, P::Open)}},
        {"a request just within the person span after the person went elsewhere",
         two_then({done(a, 4s), left(5s), asks(a, 34'999ms, P::Open)})},
        {"a request the person span after the person went elsewhere",
         two_then({done(a, 4s), left(5s), asks(a, 35s, P::Bounced)})},
        {"paced: the request after the person went elsewhere opens nothing",
         then(loop(a), {left(10s), asks(a, 11s, P::Held)})},
        {"going elsewhere ends the way back", then(loop(a), {back(a, 10s), left(11s), asks(a, 12s, P::Held)})},
        // A click straight to another site is the person's request for that site alone.
        {"a request after a click to another site bounces",
         two_then({done(a, 4s), to_site(5s), asks(a, 6s, P::Bounced)})},
        {"a click to another site at each round: paced after three",
         {done(a, 0ms), to_site(1s), asks(a, 4s, P::Open), done(a, 5s), to_site(6s), asks(a, 9s, P::Open), done(a, 10s),
          to_site(11s), asks(a, 14s, P::Bounced)}},
        {"a click to another site after the organization sent the person away",
         two_then({done(a, 4s), left(5s), to_site(6s), asks(a, 7s, P::Bounced)})},
        {"a click to another site ends the way back",
         then(loop(a), {back(a, 10s), to_site(11s), asks(a, 12s, P::Held)})},
        {"another organization's bounces", then(loop(b), {done(a, 6s), asks(a, 7s, P::Open)})},
        {"another organization paced", then(loop(a), {asks(b, 6s, P::Open)})},
        {"another organization's page load", two_then({done(a, 4s), load(b, 5s), asks(a, 16s, P::Bounced)})},
        {"the default port is the same origin",
         {done(url("https://a.example:443/x"), 0ms), asks(a, 1s, P::Open), done(a, 2s), asks(a, 3s, P::Open),
          done(a, 4s), load(url("https://a.example/projects"), 5s), asks(url("https://a.example:443/"), 15s, P::Open)}},
        {"a clock reading before a completion",
         {done(a, 10s), asks(a, 5s, P::Open), done(a, 10s), asks(a, 5s, P::Open), done(a, 10s),
          asks(a, 5s, P::Bounced)}},
    };
    for (const auto& c : cases) {
        ks::desktop::SignIn sign_in;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const auto& e = c.events[i];
            const auto at = t0 + e.at;
            switch (e.kind) {
            case Event::Completion: si::note_completion(sign_in, e.origin, at); break;
            case Event::Load: si::note_page_loaded(sign_in, e.origin, at); break;
            case Event::Commit: si::note_page_committed(sign_in, e.origin, at); break;
            case Event::PersonAsked: si::note_person_asked(sign_in, e.origin, at); break;
            case Event::PersonLeft: si::note_person_went_elsewhere(sign_in, si::Elsewhere::ByOrganization, at); break;
            case Event::PersonToSite: si::note_person_went_elsewhere(sign_in, si::Elsewhere::OtherSite, at); break;
            case Event::Click:
                EXPECT_EQ(si::pace_request(sign_in, e.origin, si::Asker::Person, at), P::Person)
                    << c.name << ", event " << i;
                break;
            case Event::Request:
                EXPECT_EQ(si::pace_request(sign_in, e.origin, si::Asker::Page, at), e.pacing)
                    << c.name << ", event " << i;
                break;
            }
        }
    }
    // A person who signs in again and again keeps no more than one record.
    ks::desktop::SignIn sign_in;
    for (int i = 0; i < 100; ++i) {
        si::note_completion(sign_in, a, t0 + std::chrono::seconds(30 * i));
        si::note_page_loaded(sign_in, a, t0 + std::chrono::seconds(30 * i + 1));
        EXPECT_EQ(si::pace_request(sign_in, a, si::Asker::Page, t0 + std::chrono::seconds(30 * i + 20)), P::Open);
    }
    EXPECT_LE(sign_in.paces.size(), 1u);
}

TEST_F(SignIn, AWaitingAttemptIsStaleAtSixHundredSecondsExactly) {
    start();
    request(login_url());
    clock->advance(599s + 999ms);
    // Still fresh: a completion would run; a refusal without proof shows it reaches the check.
    EXPECT_EQ(loopback("/auth/refused?code=failed").status, 502u);
    clock->advance(1ms);
    EXPECT_EQ(finish_in_browser().status, 409u);
    EXPECT_EQ(loopback("/auth/refused?code=failed").status, 409u);
    EXPECT_EQ(cell.server().count("GET", "/auth/complete"), 0u);
    EXPECT_TRUE(waiting()); // the stale attempt stays stored
}

TEST_F(SignIn, ACodeOfAnotherFlowFailsAndTheAttemptKeepsWaiting) {
    start();
    request(login_url());
    // Another flow at the cell, whose code reaches this app's loopback.
    ks::http::ClientRequest other;
    other.url = cell.server().url("/auth/login?loopback=" + std::to_string(port));
    ASSERT_TRUE(client->send_blocking(std::move(other)));
    const auto code = *cell.code_of_flow(2);
    auto answer = loopback("/auth/complete?code=" + code, {{"Accept-Language", "de-DE"}});
    EXPECT_EQ(answer.status, 502u);
    EXPECT_NE(answer.body.find("Die Anmeldung ist nicht abgeschlossen"), std::string::npos);
    EXPECT_EQ(log_count("a sign-in handed to the app did not complete err=the cell answered 400 Bad Request"), 1u);
    EXPECT_FALSE(store->value(cell.origin()));
    ASSERT_TRUE(waiting());
    EXPECT_EQ(waiting()->id, 1u);
    // The attempt's own code still completes it.
    EXPECT_EQ(finish_in_browser().status, 200u);
    EXPECT_FALSE(record().attempt);
}

TEST_F(SignIn, AForeignHostIsRefusedAndChangesNothing) {
    start();
    request(login_url());
    auto answer = loopback("/auth/complete?code=code-1", {{"Host", "localhost:" + std::to_string(port)}});
    EXPECT_EQ(answer.status, 403u);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(cell.server().count("GET", "/auth/complete"), 0u);
    EXPECT_TRUE(waiting());
}

TEST_F(SignIn, AVerifiedRefusalSendsWindowAndBrowserToTheCellsSignInPage) {
    start();
    cell.refuse_with("not_a_member");
    request(login_url());
    auto answer = finish_in_browser();
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.header("Location"), cell.origin() + "sign-in?refused=not_a_member");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(navigations().back(), cell.origin() + "sign-in?refused=not_a_member&redirect_uri=%2Fprojects");
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"unminimize", "focus"}));
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(log_count("the cell refused the sign-in code=not_a_member"), 1u);
    // The same refusal again finds nothing waiting.
    EXPECT_EQ(finish_in_browser().status, 409u);
}

TEST_F(SignIn, ARefusalThatIsNotTheCellsLeavesTheAttemptWaiting) {
    start();
    cell.refuse_with("suspended");
    cell.forge_refusals(true);
    request(login_url());
    const auto navigated = navigations().size();
    EXPECT_EQ(finish_in_browser().status, 502u);
    EXPECT_EQ(loopback("/auth/refused").status, 502u);
    EXPECT_EQ(loopback("/auth/refused?Code=suspended&proof=00&attempt=6f1c2a9e4b7d4e0f8a3b2c1d0e9f8a7b").status, 502u);
    EXPECT_EQ(log_count("a refusal that is not the cell's came to the sign-in loopback"), 3u);
    EXPECT_EQ(navigations().size(), navigated);
    ASSERT_TRUE(waiting());
    // The cell's own refusal for the same attempt is still accepted.
    cell.forge_refusals(false);
    EXPECT_EQ(finish_in_browser().status, 303u);
    EXPECT_FALSE(record().attempt);
}

TEST_F(SignIn, ACompletionAfterAConnectElsewhereKeepsTheSessionButLeavesTheWindow) {
    start();
    request(login_url());
    // The organization changed while the browser was still at the cell.
    desktop->address.set(url("https://other.example/"));
    const auto navigated = navigations().size();
    auto answer = finish_in_browser();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(store->value(cell.origin()), cell.issued_sessions().at(0));
    EXPECT_EQ(stored(*app, "ks_session"), cell.issued_sessions().at(0));
    EXPECT_EQ(navigations().size(), navigated);
    EXPECT_TRUE(main->requests().empty());
}

TEST_F(SignIn, ACompletionTheWindowCannotTakeFailsButTheSessionIsKept) {
    start();
    request(login_url());
    app->drop_cookie_sets(true);
    EXPECT_EQ(finish_in_browser().status, 502u);
    EXPECT_EQ(log_count("err=the web view did not keep the session"), 1u);
    EXPECT_EQ(store->value(cell.origin()), cell.issued_sessions().at(0));
    EXPECT_TRUE(waiting());

    app->drop_cookie_sets(false);
    main->user_close();
    EXPECT_EQ(browse(cell.server().url("/authorize?flow=1")).status, 502u);
    EXPECT_EQ(log_count("err=the window is gone"), 1u);
    EXPECT_TRUE(waiting());
}

TEST_F(SignIn, AStoreThatCannotKeepStillSignsTheWindowIn) {
    start();
    store->refuse_keep = true;
    request(login_url());
    EXPECT_EQ(finish_in_browser().status, 200u);
    EXPECT_FALSE(store->value(cell.origin()));
    EXPECT_EQ(stored(*app, "ks_session"), cell.issued_sessions().at(0));
}

// A keep whose job ends abnormally, even by something other than a standard exception: one
// WARN line, and the window is signed in all the same.
TEST_F(SignIn, AKeepThatThrowsIsLoggedOnceAndTheWindowIsStillSignedIn) {
    start();
    store->on_keep = [] { throw 7; };
    request(login_url());
    EXPECT_EQ(finish_in_browser().status, 200u);
    EXPECT_EQ(stored(*app, "ks_session"), cell.issued_sessions().at(0));
    EXPECT_EQ(line_count("WARN", "ks_desktop::sign_in", "the sign-in could not be kept err=not a standard exception\n"),
              1u)
        << log();
}

TEST_F(SignIn, AQueryIsForwardedEvenWhenEmpty) {
    start();
    request(login_url());
    EXPECT_EQ(loopback("/auth/complete").status, 502u);
    EXPECT_EQ(cell.server().requests("GET", "/auth/complete").at(0).target, "/auth/complete?");
}

// ---- restore ----

TEST_F(SignIn, RestoreGivesAnAcceptedKeptSessionToTheWindow) {
    start();
    store->kept[cell.origin()] = "kept-1";
    cell.add_session("kept-1");
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin())));
    EXPECT_EQ(cell.server().requests("GET", "/api/me").at(0).header("Authorization"), "Bearer kept-1");
    EXPECT_EQ(stored(*app, "ks_session"), "kept-1");
    EXPECT_EQ(store->value(cell.origin()), "kept-1");
    EXPECT_TRUE(navigations().empty()); // restore never navigates
}

TEST_F(SignIn, RestoreForgetsARejectedKeptSession) {
    start();
    store->kept[cell.origin()] = "old";
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin())));
    EXPECT_FALSE(store->value(cell.origin()));
    EXPECT_FALSE(stored(*app, "ks_session"));
}

TEST_F(SignIn, RestoreHandsTheKeptSessionOverWhenTheCellIsUnreachable) {
    start();
    const std::string closed = "http://127.0.0.1:1/";
    store->kept[closed] = "kept-1";
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(closed)));
    EXPECT_EQ(stored(*app, "ks_session"), "kept-1");
}

TEST_F(SignIn, RestoreEndsASessionLeftOnDiskAndReportsARefusedSet) {
    start();
    ks::shell::Cookie on_disk{.name = "__Host-ks_session", .value = "disk", .domain = "127.0.0.1", .path = "/"};
    on_disk.expires = std::chrono::sys_seconds(std::chrono::seconds(2'000'000'000));
    cell.add_session("disk");
    app->put_cookie(on_disk);
    store->kept[cell.origin()] = "kept-1";
    cell.add_session("kept-1");
    app->fail_cookie_writes(ks::shell::Error{"refused"});
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin())));
    EXPECT_EQ(cell.server().requests("POST", "/auth/logout").at(0).header("Authorization"), "Bearer disk");
    EXPECT_FALSE(cell.session_live("disk"));
    EXPECT_EQ(log_count("a sign-in the web view kept on disk could not be taken out"), 1u);
    EXPECT_EQ(log_count("the kept sign-in could not be given to the window"), 1u);

    app->fail_cookie_writes(std::nullopt);
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin())));
    EXPECT_EQ(stored(*app, "__Host-ks_session"), std::nullopt);
    EXPECT_EQ(stored(*app, "ks_session"), "kept-1");
}

TEST_F(SignIn, RestoreWithoutAMainWindowTouchesNothing) {
    start(false);
    store->kept[cell.origin()] = "kept-1";
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin())));
    EXPECT_TRUE(store->recorded().empty());
    EXPECT_TRUE(cell.server().requests().empty());
}
