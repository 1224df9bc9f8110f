// The restore of a kept sign-in at its edges: which cookies count as a session the web view
// left on disk, how each answer of the cell's logout and check is read, a failed cookie read,
// and the restore's own log lines.
#include "block_on.hpp"
#include "sign_in_fixture.hpp"

#include <functional>
#include <stdexcept>

using namespace sign_in_test;
using ks::shell::Cookie;

namespace {

const ks::shell::Expiry dated = std::chrono::sys_seconds(std::chrono::seconds(2'000'000'000));

Cookie session(std::string name, std::string value, std::optional<ks::shell::Expiry> expires,
               std::optional<std::chrono::seconds> max_age = std::nullopt) {
    Cookie c{.name = std::move(name), .value = std::move(value), .domain = "127.0.0.1", .path = "/"};
    c.expires = expires;
    c.max_age = max_age;
    return c;
}

} // namespace

class Restore : public SignIn {
protected:
    void restore() { ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin()))); }
    std::vector<std::string> values_left() {
        std::vector<std::string> values;
        for (const auto& c : app->cookies()) values.push_back(c.value);
        return values;
    }
    std::vector<std::string> ended() {
        std::vector<std::string> bearers;
        for (const auto& r : cell.server().requests("POST", "/auth/logout"))
            bearers.emplace_back(r.header("Authorization").value_or(""));
        return bearers;
    }
};

// Only the first cookie of either session name that carries an expiry date or a Max-Age is a
// session left on disk: it is ended at the cell and taken out. The app's own session cookie
// (no expiry: absent, or the store's session-only mark) and other names are left alone.
TEST_F(Restore, OnlyTheFirstSessionCookieKeptOnDiskIsEndedAndTakenOut) {
    struct Case {
        const char* name;
        std::vector<Cookie> cookies;
        std::vector<std::string> ended;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"Max-Age only",
         {session("ks_session", "aged", std::nullopt, std::chrono::seconds(3600))},
         {"Bearer aged"},
         {}},
        {"a date", {session("__Host-ks_session", "dated", dated)}, {"Bearer dated"}, {}},
        {"the app's own, no expiry", {session("ks_session", "own", std::nullopt)}, {}, {"own"}},
        {"the app's own, session-only", {session("__Host-ks_session", "own", ks::shell::SessionOnly{})}, {}, {"own"}},
        {"two on disk",
         {session("ks_session", "first", dated), session("__Host-ks_session", "second", dated)},
         {"Bearer first"},
         {"second"}},
        {"other names",
         {session("KS_SESSION", "upper", dated), session("ks_sign_in", "sign-in", dated)},
         {},
         {"upper", "sign-in"}},
    };
    start();
    for (const auto& c : cases) {
        app->clear_cookies();
        cell.server().clear_requests();
        for (const auto& cookie : c.cookies) app->put_cookie_as_reported(cookie);
        restore();
        EXPECT_EQ(ended(), c.ended) << c.name;
        EXPECT_EQ(values_left(), c.left) << c.name;
    }
    EXPECT_EQ(line_count("WARN", "ks_desktop::kept", ""), 0u) << log();
}

// The logout ends the disk session only with a 2xx; any other answer is a WARN line, and the
// cookie is taken out all the same.
TEST_F(Restore, TheLogoutCountsOnlyA2xxAnswer) {
    start();
    const std::pair<unsigned, bool> cases[] = {{200, true},  {204, true},  {302, false},
                                               {403, false}, {404, false}, {500, false}};
    for (const auto& [status, ended] : cases) {
        cell.server().on("POST", "/auth/logout", ks::test::Reply{status, {}, {}});
        app->put_cookie(session("ks_session", "disk", dated));
        const auto warned =
            line_count("WARN", "ks_desktop::kept", "a sign-in left on disk could not be ended at the organization\n");
        restore();
        EXPECT_EQ(
            line_count("WARN", "ks_desktop::kept", "a sign-in left on disk could not be ended at the organization\n"),
            warned + (ended ? 0 : 1))
            << status;
        EXPECT_TRUE(values_left().empty()) << status;
    }
}

// The check rejects the kept sign-in only with 401 or 403; any other answer hands it over.
TEST_F(Restore, TheCheckRejectsOnlyWith401Or403) {
    start();
    const std::pair<unsigned, bool> cases[] = {{401, true},  {403, true},  {200, false},
                                               {302, false}, {404, false}, {500, false}};
    for (const auto& [status, rejected] : cases) {
        cell.server().on("GET", "/api/me", ks::test::Reply{status, {}, {}});
        app->clear_cookies();
        store->kept[cell.origin()] = "kept-1";
        restore();
        EXPECT_EQ(store->value(cell.origin()).has_value(), !rejected) << status;
        EXPECT_EQ(values_left(), rejected ? std::vector<std::string>{} : std::vector<std::string>{"kept-1"}) << status;
    }
}

// A cell that answers neither request within 10 seconds: the logout is a WARN line and the
// kept sign-in is handed over. Had the restore waited for the answers, the logout would have
// ended the session and the check rejected the kept sign-in.
TEST_F(Restore, ACellThatDoesNotAnswerWithinTenSecondsIsNotWaitedFor) {
    start();
    cell.server().on("POST", "/auth/logout", ks::test::Reply{204, {}, {}, std::chrono::seconds(12)});
    cell.server().on("GET", "/api/me", ks::test::Reply{401, {}, {}, std::chrono::seconds(12)});
    app->put_cookie(session("ks_session", "disk", dated));
    store->kept[cell.origin()] = "kept-1";
    restore();
    EXPECT_EQ(line_count("WARN", "ks_desktop::kept", "a sign-in left on disk could not be ended at the organization\n"),
              1u);
    EXPECT_EQ(values_left(), std::vector<std::string>{"kept-1"});
    EXPECT_EQ(store->value(cell.origin()), "kept-1");
}

// A failed cookie read skips the disk session only: the kept sign-in is still checked and set.
TEST_F(Restore, AFailedCookieReadStillHandsTheKeptSignInOver) {
    start();
    app->put_cookie(session("__Host-ks_session", "disk", dated));
    store->kept[cell.origin()] = "kept-1";
    cell.add_session("kept-1");
    app->fail_cookie_reads(ks::shell::Error{"no cookies today"});
    restore();
    app->fail_cookie_reads(std::nullopt);
    EXPECT_TRUE(ended().empty());
    EXPECT_EQ(cell.server().count("GET", "/api/me"), 1u);
    EXPECT_EQ(values_left(), (std::vector<std::string>{"disk", "kept-1"}));
    EXPECT_EQ(line_count("WARN", "ks_desktop::kept", ""), 0u) << log();
}

// A read or a forget whose job ends abnormally, by a standard exception or anything else: one
// WARN line with the exception's text, and the restore goes on as if nothing were kept.
TEST_F(Restore, AJobThatThrowsIsLoggedOnceAndDropped) {
    start();
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* err;
    };
    const Case cases[] = {
        {"standard", [] { throw std::runtime_error("the store broke"); }, "the store broke"},
        {"anything else", [] { throw 7; }, "not a standard exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string read_line = "the kept sign-in could not be read err=" + std::string(c.err) + "\n";
        const std::string forget_line = "the kept sign-in could not be forgotten err=" + std::string(c.err) + "\n";
        const auto nothing_kept = line_count("DEBUG", "ks_desktop::kept", "no sign-in kept for this organization");

        store->on_read = c.thrower;
        store->kept[cell.origin()] = "kept-1";
        restore();
        store->on_read = nullptr;
        EXPECT_EQ(line_count("WARN", "ks_desktop::kept", read_line), 1u) << log();
        EXPECT_EQ(line_count("DEBUG", "ks_desktop::kept", "no sign-in kept for this organization"), nothing_kept + 1);
        EXPECT_TRUE(values_left().empty());

        // A kept sign-in the cell rejects, whose forget throws.
        store->on_forget = c.thrower;
        cell.server().on("GET", "/api/me", ks::test::Reply{401, {}, {}});
        restore();
        store->on_forget = nullptr;
        EXPECT_EQ(line_count("WARN", "ks_desktop::kept", forget_line), 1u) << log();
        EXPECT_TRUE(values_left().empty());
        store->kept.clear();
    }
}

// Nothing kept: one DEBUG line with the organization, and the cell is not asked.
TEST_F(Restore, NothingKeptIsADebugLine) {
    start();
    restore();
    EXPECT_EQ(
        line_count("DEBUG", "ks_desktop::kept", "no sign-in kept for this organization origin=" + cell.origin() + "\n"),
        1u)
        << log();
    EXPECT_TRUE(cell.server().requests().empty());
}
