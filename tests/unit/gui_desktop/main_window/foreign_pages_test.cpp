// The main window on the real GTK shell in this process, with the desktop's own setup: pages
// of other sites that the person follows a link to go to the BROWSER program and the window
// comes back to the organization, also when the other site's host does not resolve and its
// failure races the way back. Windows that a page's script opens on its own reach nobody.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"
#include "log_environment.hpp"
#include "poll.hpp"
#include "recording_browser.hpp"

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

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The page-load lines tell what the window did when a case fails.
const auto* const logs = testing::AddGlobalTestEnvironment(new ks::test::LogEnvironment("ks_desktop=debug"));

// Each round: the organization's page opens a window by script (a foreign one every other round,
// else about:blank; no person asked for either, so neither goes anywhere), and the person follows
// its one link to a foreign page on a host that does not resolve. The window's way back to the
// organization races that host's failure, whose error page must never take the window's place.
constexpr int rounds = 50;

std::string popup(int round) {
    return "http://popup-" + std::to_string(round) + ".invalid/";
}
std::string away(int round) {
    return "http://away-" + std::to_string(round) + ".invalid/page";
}

// The page asks for /ready once its link waits for the person.
std::string organization_page(int round) {
    if (round > rounds) return "<!doctype html><title>Cell</title><p>home again";
    return "<!doctype html><title>Cell</title><a id=away href=\"" + away(round) +
           "\" style=\"position:fixed;inset:0\">round " + std::to_string(round) + "</a><script>window.open('" +
           (round % 2 ? popup(round) : std::string("about:blank")) +
           "');\ndocument.getElementById('away').focus();\nfetch('/ready');</script>";
}

} // namespace

TEST(GuiMainWindow, ForeignPagesThatDoNotResolveNeverStrandTheWindow) {
    const fs::path home = fs::temp_directory_path() / ("ks-gui-foreign-" + std::to_string(std::random_device{}()));
    fs::create_directories(home / "data" / "app.kestrune.desktop");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const ks::test::RecordingBrowser browser(home);
    ::setenv("BROWSER", browser.program().c_str(), 1);

    ks::test::FakeHttpServer cell;
    const std::string origin = cell.base_url() + "/";
    std::atomic<int> served{0};
    cell.on("GET", "/", [&](const ks::http::Request&) {
        return ks::test::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, organization_page(++served)};
    });
    cell.on("GET", "/ready", ks::test::Reply{204, {}, {}});
    std::ofstream(home / "data" / "app.kestrune.desktop" / "settings.json") << "{\"origin\":\"" << origin << "\"}";

    std::string expected;
    for (int round = 1; round <= rounds; ++round) expected += away(round) + "\n";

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
            std::string window;
            while (served.load() <= rounds) {
                const int now = served.load();
                if (now >= 1) {
                    (void)ks::test::poll_until(
                        [&] { return cell.count("GET", "/ready") == static_cast<std::size_t>(now); }, 20s, 20ms);
                    if (window.empty())
                        window = ks::test::shell_output("xdotool search --all --onlyvisible --pid " +
                                                        std::to_string(::getpid()) + " --name '^Kestrune$'");
                    ks::test::keys(window, "Return");
                }
                if (!ks::test::poll_until([&] { return served.load() != now; }, 10s, 20ms)) {
                    std::lock_guard lock(mutex);
                    stranded_on = page();
                    break;
                }
            }
            (void)ks::test::poll_until([&] { return browser.text().size() >= expected.size(); }, 5s, 20ms);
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
    // Each address the person followed reached BROWSER once; no window a script opened did.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ks::test::sorted_lines(browser.text()), ks::test::sorted_lines(expected));

    std::error_code ignored;
    fs::remove_all(home, ignored);
}
