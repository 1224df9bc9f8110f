/*
 * Tests the type-keyed state registry and the check that a URL names exactly the app origin.
 */
#include <ks/shell/pages.hpp>
#include <ks/shell/state.hpp>

#include <gtest/gtest.h>

namespace {

struct Counter {
    int value = 0;
};
struct Other {};

// try_state() returns null for an absent type, while state() throws std::logic_error. manage()
// refuses a second object of a type already held.
TEST(StateRegistry, KeysObjectsByTypeAndKeepsTheFirst) {
    ks::shell::StateRegistry registry;
    EXPECT_EQ(registry.try_state<Counter>(), nullptr);
    EXPECT_THROW(registry.state<Counter>(), std::logic_error);

    auto first = std::make_shared<Counter>();
    EXPECT_TRUE(registry.manage(first));
    EXPECT_FALSE(registry.manage(std::make_shared<Counter>()));
    // Comparing shared_ptrs compares addresses, so this proves the first managed object is
    // returned, not the rejected second one.
    EXPECT_EQ(registry.state<Counter>(), first); // the same object, not a copy
    EXPECT_EQ(registry.try_state<Other>(), nullptr);
}

TEST(AppUrl, OnlyTheAppOriginItself) {
    using ks::shell::is_app_url;
    // Scheme and host match case-insensitively, and a query or fragment may follow the host
    // directly.
    for (const char* yes : {"kestrune://app", "kestrune://app/", "kestrune://app/index.html?view=x",
                            "KESTRUNE://APP/index.html", "kestrune://app?x", "kestrune://app#y"})
        EXPECT_TRUE(is_app_url(yes)) << yes;
    // Rejected: lookalike hosts, a port, userinfo, the name as a path, other schemes, a single
    // slash, and empty input.
    for (const char* no : {"kestrune://apps/", "kestrune://app.evil/", "kestrune://app:80/", "kestrune://app@evil/",
                           "kestrune://evil/app", "http://app/", "kestrune:/app/", "", "about:blank"})
        EXPECT_FALSE(is_app_url(no)) << no;
}

} // namespace
