// The main window on the real GTK shell in this process, with the desktop's own setup: pages
// of other sites go to the BROWSER program and the window comes back to the organization,
// also when the other site's host does not resolve and its failure races the way back.
#include "fake_http_server.hpp"
#include "file_contents.hpp"
#include "log_environment.hpp"
#include "poll.hpp"

#include <ks/desktop/config/config.hpp>
#include <ks/desktop/config/pages.hpp>
#include <ks/desktop/setup.hpp>
#include <ks/shell/gtk/app.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The page-load lines tell what the window did when a case fails.
const auto* const logs = testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment("ks_desktop=debug"));

// Each round: the organization's page opens a window (a foreign one every other round, which
// goes to BROWSER, else about:blank, which goes nowhere) and 600 ms later sends itself to a
// foreign page on a host that does not resolve. The window's way back to the organization
// races that host's failure, whose error page must never take the window's place.
constexpr int rounds = 50;

std::string popup(int round) {
    return "http://popup-" + std::to_string(round) + ".invalid/";
}
std::string away(int round) {
    return "http://away-" + std::to_string(round) + ".invalid/page";
}

std::string organization_page(int round) {
    if (round > rounds) return "<!doctype html><title>Cell</title><p>home again";
    return "<!doctype html><title>Cell</title><p>round " + std::to_string(round) + "<script>window.open('" +
           (round % 2 ? popup(round) : std::string("about:blank")) + "');\nsetTimeout(() => { location.href = '" +
           away(round) + "'; }, 600);</script>";
}

} // namespace

TEST(GuiMainWindow, ForeignPagesThatDoNotResolveNeverStrandTheWindow) {
    const fs::path home = fs::temp_directory_path() / ("ks-gui-foreign-" + std::to_string(std::random_device{}()));
    fs::create_directories(home / "data" / "app.kestrune.desktop");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The BROWSER program records each argument it is started with, one per line.
    const auto browser = home / "browser";
    const auto record = home / "browser.record";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    ::setenv("BROWSER", browser.c_str(), 1);

    ks::test::FakeHttpServer cell;
    const std::string origin = cell.base_url() + "/";
    std::atomic<int> served{0};
    cell.on("GET", "/", [&](const ks::http::Request&) {
        return ks::test::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, organization_page(++served)};
    });
    std::ofstream(home / "data" / "app.kestrune.desktop" / "settings.json") << "{\"origin\":\"" << origin << "\"}";

    std::string expected;
    for (int round = 1; round <= rounds; ++round) {
        if (round % 2) expected += popup(round) + "\n";
        expected += away(round) + "\n";
    }

    auto context = ks::desktop::config::build_context(ks::desktop::pages::PageTable::embedded());
    ks::shell::ShellConfig shell;
    shell.identifier = context.config.identifier;
    shell.ephemeral_web_data = true;
    shell.pages = ks::desktop::pages::server(context.pages, context.config.content_security_policy);
    std::thread watcher;
    std::mutex mutex;
    std::string stranded_on; // the window's page when it stopped coming back
    std::string last_page;
    shell.setup = [&](const ks::shell::AppHandle& app) -> ks::shell::Result<void> {
        if (auto done = ks::desktop::setup(app, false); !done) return done;
        watcher = std::thread([&, app] {
            auto page = [&] {
                auto window = app->window("main");
                auto url = window ? window->url() : ks::shell::Result<std::string>(std::string("no window"));
                return url ? *url : std::string("no window");
            };
            // Each round brings the window back; a window that stays away 10 s is stranded.
            while (served.load() <= rounds) {
                const int now = served.load();
                if (!ks::test::poll_until([&] { return served.load() != now; }, 10s, 20ms)) {
                    std::lock_guard lock(mutex);
                    stranded_on = page();
                    break;
                }
            }
            (void)ks::test::poll_until([&] { return ks::test::read_file(record).size() >= expected.size(); }, 5s, 20ms);
            {
                std::lock_guard lock(mutex);
                last_page = page();
            }
            app->quit();
        });
        return {};
    };

    auto built = ks::shell::gtk::build(std::move(shell));
    ASSERT_TRUE(built) << built.error().message();
    const int code = ks::shell::gtk::run(*built, [](const ks::shell::AppHandle&, const ks::shell::RunEvent&) {});
    if (watcher.joinable()) watcher.join();
    EXPECT_EQ(code, 0);

    std::lock_guard lock(mutex);
    EXPECT_EQ(stranded_on, "") << "the window stayed away after " << served.load() - 1 << " of " << rounds << " rounds";
    EXPECT_EQ(served.load(), rounds + 1);
    EXPECT_EQ(last_page, origin);
    // Each foreign address reached BROWSER once; about:blank never did.
    EXPECT_EQ(ks::test::sorted_lines(ks::test::read_file(record)), ks::test::sorted_lines(expected));

    std::error_code ignored;
    fs::remove_all(home, ignored);
}
