// An https organization through the sign-in's flows: every cookie it reads, sends and sets
// carries the name its scheme calls for ("__Host-"), taken from the organization's origin,
// never from where the cell sends the browser.
#include "block_on.hpp"
#include "sign_in_fixture.hpp"
#include "tls_front.hpp"

using namespace sign_in_test;

namespace {

std::optional<std::string> stored(const ks::test::FakeApp& app, const std::string& name) {
    for (const auto& c : app.cookies())
        if (c.name == name) return c.value;
    return std::nullopt;
}

} // namespace

// The fake cell behind an https front; its sign-in page stays on plain http.
class HttpsSignIn : public SignIn {
protected:
    HttpsSignIn() : SignIn(true), front(cell.server().port()) {}
    std::string organization() const override { return front.origin(); }
    ks::http::ClientOptions client_options() const override {
        auto options = SignIn::client_options();
        options.ca_file = front.ca_file();
        return options;
    }
    ks::test::TlsFront front;
};

TEST_F(HttpsSignIn, EveryCookieCarriesTheHostPrefixedName) {
    start();
    const std::string origin = organization();
    request(login_url());
    auto w = waiting();
    ASSERT_TRUE(w) << log();
    EXPECT_EQ(w->origin.href(), origin);
    EXPECT_EQ(w->sign_in, cell.sign_in_values().at(0));

    EXPECT_EQ(finish_in_browser().status, 200u) << log();
    auto completions = cell.server().requests("GET", "/auth/complete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].header("Cookie"), "__Host-ks_sign_in=" + cell.sign_in_values().at(0));
    const std::string session = cell.issued_sessions().at(0);
    EXPECT_EQ(stored(*app, "__Host-ks_session"), session);
    EXPECT_FALSE(stored(*app, "ks_session"));
    EXPECT_EQ(store->value(origin), session);
    EXPECT_EQ(navigations().back(), origin + "projects");

    // The window's session, under its https name, answers the window check.
    request(login_url());
    EXPECT_EQ(cell.server().requests("GET", "/api/me").at(0).header("Cookie"), "__Host-ks_session=" + session);
    EXPECT_FALSE(record().attempt);
    EXPECT_EQ(
        line_count("INFO", "ks_desktop::sign_in", "the window is signed in; a request for a sign-in is ignored\n"), 1u);

    // At the next start the kept session goes back in under the same name.
    app->clear_cookies();
    ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(origin)));
    EXPECT_EQ(stored(*app, "__Host-ks_session"), session);
    EXPECT_FALSE(stored(*app, "ks_session"));
}
