// The restore at start: it navigates only when neither the organization nor the navigation
// counter changed while it waited.
#include "block_on.hpp"
#include "frame_support.hpp"

#include <ks/base/async.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/setup.hpp>

#include <gtest/gtest.h>

using frame_test::url;

namespace {

// Nothing kept: the restore ends after reading the store.
class NothingKept final : public ks::desktop::kept::Store {
public:
    // Reporting nothing for every address leaves restore_at_start with nothing to load, so each
    // case tests only the navigate-or-not decision.
    std::optional<std::string> read(const ks::url::Url&) override { return std::nullopt; }
    void keep(const ks::url::Url&, const std::string&) override {}
    void forget(const ks::url::Url&) override {}
};

} // namespace

TEST(RestoreAtStart, NavigatesOnlyWhenAddressAndCounterAreUnchanged) {
    struct Case {
        const char* name;
        std::optional<std::string> address_now;
        std::uint64_t extra_navigations;
        bool navigates;
    };
    const Case cases[] = {
        {"unchanged", "https://cell.example/", 0, true},
        {"another organization", "https://other.example/", 0, false},
        {"navigated meanwhile", "https://cell.example/", 1, false},
        {"no organization", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh app and desktop, so neither the fake window's recorded
        // navigations nor the counter carry over from the previous case.
        auto app = ks::test::FakeApp::create();
        auto desktop = frame_test::make_desktop(app, url("https://cell.example/"));
        desktop->kept = std::make_shared<NothingKept>();
        app->run_on_main([&] {
            EXPECT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html?view=opening"}));
        });
        // The snapshot is taken after the window exists but before the case changes anything, so
        // the restore sees only that case's drift. In "navigated meanwhile" the counter ends at
        // snapshot + 1 and the restore must stay put.
        const auto snapshot = desktop->navigations.load();
        desktop->address.set(c.address_now ? std::optional(url(*c.address_now)) : std::nullopt);
        desktop->navigations += c.extra_navigations;

        ks::test::block_on(app->executor(),
                           ks::desktop::restore_at_start(url("https://cell.example/"), desktop, snapshot));
        const auto navigations = app->fake_window("main")->navigations();
        if (c.navigates) {
            EXPECT_EQ(navigations, std::vector<std::string>{"https://cell.example/"}) << c.name;
            // The restore's own navigation also bumps the shared counter, so a restore that
            // navigated leaves it at exactly snapshot + 1.
            EXPECT_EQ(desktop->navigations.load(), snapshot + 1) << c.name;
        } else {
            EXPECT_TRUE(navigations.empty()) << c.name;
        }
    }
}
