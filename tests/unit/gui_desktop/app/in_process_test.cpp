// The desktop's setup on the real GTK shell in this process: the app page's security policy
// and command bridge seen from inside a window, and the session source over the real cookie
// store of the main window.
#include "fake_http_server.hpp"

#include <ks/base/async.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/config/pages.hpp>
#include <ks/desktop/setup.hpp>
#include <ks/shell/gtk/app.hpp>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace fs = std::filesystem;

namespace {

// Runs at document start in the probe window's top frame: adds an inline script (the policy
// must block it) and a frame of the app's own page (whose calls must not get through), then
// reports through the bridge.
constexpr const char* probe_script = R"JS(
(() => {
  const seen = { violation: 'none', inline: 'not-run', frame: 'not-loaded' };
  document.addEventListener('securitypolicyviolation', (e) => {
    if (seen.violation === 'none') seen.violation = e.violatedDirective;
  });
  window.__inlineRan = false;
  addEventListener('DOMContentLoaded', () => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const f = document.createElement('iframe');
    f.src = 'kestrune://app/index.html?view=connect&frame=1';
    f.addEventListener('load', () => {
      seen.frame = 'loaded';
      setTimeout(() => {
        seen.inline = String(window.__inlineRan);
        document.dispatchEvent(new CustomEvent('kestrune-invoke',
          { detail: JSON.stringify({ id: 9001, command: 'report', args: seen }) }));
      }, 1500);
    });
    document.body.appendChild(f);
  });
})();
)JS";

struct Observed {
    std::mutex mutex;
    std::map<std::string, int> current_address_calls; // by window label
    std::optional<nlohmann::json> report;
    std::optional<std::string> session;
    std::optional<std::string> other_session;
    bool session_read = false;
};

boost::asio::awaitable<void> check_session(ks::shell::AppHandle app, std::shared_ptr<Observed> seen,
                                           ks::url::Url origin, ks::url::Url other) {
    ks::desktop::agent::WindowSession source(app);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::optional<std::string> session;
    for (int i = 0; i < 200 && !session; ++i) {
        session = co_await source.session(origin);
        if (!session) {
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    auto other_session = co_await source.session(other);
    // Wait for the probe's report before ending the application.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(seen->mutex);
            if (seen->report) break;
        }
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    {
        std::lock_guard lock(seen->mutex);
        seen->session = session;
        seen->other_session = other_session;
        seen->session_read = true;
    }
    app->quit();
}

} // namespace

TEST(InProcess, PolicyBridgeAndSessionOnTheRealShell) {
    const fs::path home = fs::temp_directory_path() / ("ks-gui-inproc-" + std::to_string(std::random_device{}()));
    fs::create_directories(home / "data" / "app.kestrune.desktop");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    ks::test::FakeHttpServer cell;
    const std::string origin = "http://127.0.0.1:" + std::to_string(cell.port()) + "/";
    cell.on("GET", "/", {200, {{"Content-Type", "text/html"}, {"Set-Cookie", "ks_session=s3cr3t; Path=/"}}, "<p>cell"});
    std::ofstream(home / "data" / "app.kestrune.desktop" / "settings.json") << "{\"origin\":\"" << origin << "\"}";

    auto seen = std::make_shared<Observed>();
    auto context = ks::desktop::config::build_context(ks::desktop::pages::PageTable::embedded());

    ks::shell::ShellConfig shell;
    shell.identifier = context.config.identifier;
    shell.ephemeral_web_data = true;
    shell.pages = ks::desktop::pages::server(context.pages, context.config.content_security_policy);
    shell.commands.add({"current_address", {}, [seen](ks::shell::Call call) {
                            std::lock_guard lock(seen->mutex);
                            ++seen->current_address_calls[call.window];
                            call.reply.ok(nullptr);
                        }});
    shell.commands.add({"report",
                        {{"violation", ks::shell::ArgType::String},
                         {"inline", ks::shell::ArgType::String},
                         {"frame", ks::shell::ArgType::String}},
                        [seen](ks::shell::Call call) {
                            std::lock_guard lock(seen->mutex);
                            seen->report = call.args;
                            call.reply.ok(nullptr);
                        }});
    shell.setup = [&, seen](const ks::shell::AppHandle& app) -> ks::shell::Result<void> {
        auto done = ks::desktop::setup(app, false);
        if (!done) return done;
        ks::shell::WindowSpec probe;
        probe.label = "probe";
        probe.url = "kestrune://app/index.html";
        probe.title = "probe";
        probe.init_script = probe_script;
        probe.command_bridge = true;
        if (auto built = app->build_window(std::move(probe)); !built) return built.error();
        ks::async::spawn(app->executor(),
                         check_session(app, seen, *ks::url::Url::parse(origin),
                                       *ks::url::Url::parse("http://127.0.0.2:" + std::to_string(cell.port()) + "/")),
                         "check_session");
        return {};
    };

    auto built = ks::shell::gtk::build(std::move(shell));
    ASSERT_TRUE(built) << built.error().message();
    const int code = ks::shell::gtk::run(*built, [](const ks::shell::AppHandle&, const ks::shell::RunEvent&) {});
    EXPECT_EQ(code, 0);

    std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->session_read);
    // The session cookie the organization set in the main window, and nothing for another.
    EXPECT_EQ(seen->session, std::optional<std::string>("s3cr3t"));
    EXPECT_EQ(seen->other_session, std::nullopt);

    // The inline script was blocked by the policy; the frame loaded, but its page's call never
    // reached the commands: only the probe's top frame asked for the address.
    ASSERT_TRUE(seen->report);
    EXPECT_TRUE((*seen->report)["violation"].get<std::string>().starts_with("script-src")) << *seen->report;
    EXPECT_EQ((*seen->report)["inline"], "false");
    EXPECT_EQ((*seen->report)["frame"], "loaded");
    EXPECT_EQ(seen->current_address_calls["probe"], 1);

    std::error_code ignored;
    fs::remove_all(home, ignored);
}
