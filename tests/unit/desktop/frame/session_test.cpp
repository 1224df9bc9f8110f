// The main window's session as the local service reads it.
#include "block_on.hpp"
#include "frame_support.hpp"

#include <ks/base/async.hpp>
#include <ks/desktop/agent/agent.hpp>

#include <gtest/gtest.h>

using frame_test::url;

namespace {

// Every cookie gets path "/", so the tests vary only name, value and domain.
ks::shell::Cookie cookie(std::string name, std::string value, std::string domain) {
    ks::shell::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = "/";
    return c;
}

class Session : public testing::Test {
protected:
    // Each call replaces app and desktop, so one test can open several times in a row. Passing
    // with_window as false builds no main window, so no window exists to read cookies from.
    void open(std::optional<std::string> address, bool with_window = true) {
        app = ks::test::FakeApp::create();
        desktop = frame_test::make_desktop(app, address ? std::optional(url(*address)) : std::nullopt);
        if (with_window)
            app->run_on_main(
                [&] { EXPECT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html"})); });
    }
    // A fresh WindowSession is bound to the current app on every read, and the call blocks on the
    // app's executor until the awaitable yields.
    std::optional<std::string> read(const std::string& origin) {
        ks::desktop::agent::WindowSession source(app);
        return ks::test::block_on(app->executor(), source.session(url(origin)));
    }

    std::shared_ptr<ks::test::FakeApp> app;
    std::shared_ptr<ks::desktop::Desktop> desktop;
};

} // namespace

// The bare name and a lowercase "__host-" copy sit next to the exact-case cookie. Only the exact
// "__Host-ks_session" is taken for an https organization.
TEST_F(Session, HttpsOrganizationsUseTheHostPrefixedCookie) {
    open("https://cell.example/");
    app->put_cookie(cookie("ks_session", "plain", "cell.example"));
    app->put_cookie(cookie("__Host-ks_session", "first", "cell.example"));
    app->put_cookie(cookie("__host-ks_session", "wrong case", "cell.example"));
    EXPECT_EQ(read("https://cell.example/"), "first");
}

// Over http the "__Host-" cookie never counts. A bare cookie with an empty value still yields an
// empty string rather than nullopt, so present but empty differs from absent.
TEST_F(Session, PlainHttpOrganizationsUseTheBareCookie) {
    open("http://localhost:3000/");
    app->put_cookie(cookie("__Host-ks_session", "ignored", "localhost"));
    EXPECT_EQ(read("http://localhost:3000/"), std::nullopt);
    app->put_cookie(cookie("ks_session", "", "localhost"));
    EXPECT_EQ(read("http://localhost:3000/"), std::optional<std::string>(""));
}

// The two cookies differ only in domain, "cell.example" against ".cell.example". The one put first
// wins.
TEST_F(Session, TheFirstOfTwoCookiesInTheStoresOrder) {
    open("https://cell.example/");
    auto second = cookie("__Host-ks_session", "second", ".cell.example");
    app->put_cookie(cookie("__Host-ks_session", "first", "cell.example"));
    app->put_cookie(second);
    EXPECT_EQ(read("https://cell.example/"), "first");
}

// Scheme, host and port must all match the current organization. A change in any one of them alone
// yields nothing.
TEST_F(Session, NothingForAnotherOrganizationThanTheCurrentOne) {
    open("https://cell.example/");
    app->put_cookie(cookie("__Host-ks_session", "secret", "cell.example"));
    EXPECT_EQ(read("https://old.example/"), std::nullopt);
    EXPECT_EQ(read("http://cell.example/"), std::nullopt);
    EXPECT_EQ(read("https://cell.example:8443/"), std::nullopt);
    // The routine without an origin (used by the folders command) reads the current one.
    EXPECT_EQ(ks::test::block_on(app->executor(), ks::desktop::agent::main_window_session(desktop)), "secret");
}

// Three separate opens, each lacking one thing: the window, the organization, or a cookie store
// that can be read.
TEST_F(Session, NothingWithoutWindowOrganizationOrAReadableStore) {
    open("https://cell.example/", false);
    app->put_cookie(cookie("__Host-ks_session", "secret", "cell.example"));
    EXPECT_EQ(read("https://cell.example/"), std::nullopt);

    open(std::nullopt);
    app->put_cookie(cookie("__Host-ks_session", "secret", "cell.example"));
    EXPECT_EQ(read("https://cell.example/"), std::nullopt);

    open("https://cell.example/");
    app->put_cookie(cookie("__Host-ks_session", "secret", "cell.example"));
    app->fail_cookie_reads(ks::shell::Error{"store gone"});
    EXPECT_EQ(read("https://cell.example/"), std::nullopt);
}

// No setup ran, so no Desktop state is registered on the app. The read then yields nullopt instead
// of failing.
TEST(SessionSourceBeforeSetup, NothingWhileNoDesktopIsRegistered) {
    auto app = ks::test::FakeApp::create();
    ks::desktop::agent::WindowSession source(app);
    EXPECT_EQ(ks::test::block_on(app->executor(), source.session(url("https://cell.example/"))), std::nullopt);
}
