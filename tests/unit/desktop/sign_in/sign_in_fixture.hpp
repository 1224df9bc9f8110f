#pragma once
// A desktop over the fake shell with the real command table, HTTP client and loopback server,
// a fake kept-sign-in store, a manual clock and a fake cell that runs the sign-in flows.
#include "block_on.hpp"
#include "desktop_parts.hpp"
#include "fake_cell.hpp"
#include "fake_shell.hpp"
#include "manual_clock.hpp"
#include "parsed_url.hpp"
#include "poll.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/http_server.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/navigation_policy.hpp>
#include <ks/desktop/router.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sign_in_test {

using namespace std::chrono_literals;
using ks::test::url;

[[nodiscard]] inline bool eventually(const std::function<bool()>& condition) {
    return ks::test::poll_until(condition, std::chrono::seconds(5), std::chrono::milliseconds(5));
}

// The kept-sign-in store of the tests: a map, with a record of the calls.
class FakeStore final : public ks::desktop::kept::Store {
public:
    std::optional<std::string> read(const ks::url::Url& origin) override {
        std::lock_guard lock(mutex);
        calls.push_back("read " + origin.href());
        if (on_read) on_read();
        auto it = kept.find(origin.href());
        if (it == kept.end()) return std::nullopt;
        return it->second;
    }
    void keep(const ks::url::Url& origin, const std::string& session) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            calls.push_back("keep " + origin.href());
            if (!refuse_keep) kept[origin.href()] = session;
            hook = on_keep;
        }
        if (hook) hook();
    }
    void forget(const ks::url::Url& origin) override {
        std::lock_guard lock(mutex);
        calls.push_back("forget " + origin.href());
        if (on_forget) on_forget();
        kept.erase(origin.href());
    }
    std::optional<std::string> value(const std::string& origin) {
        std::lock_guard lock(mutex);
        auto it = kept.find(origin);
        if (it == kept.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::map<std::string, std::string> kept;
    std::vector<std::string> calls;
    bool refuse_keep = false;
    // Runs after each keep: a completion has asked the cell and not yet closed its attempt.
    std::function<void()> on_keep;
    // Run at the start of each read and forget, under the store's lock (a job that ends
    // abnormally throws from them).
    std::function<void()> on_read;
    std::function<void()> on_forget;
};

class SignIn : public ::testing::Test {
protected:
    // https_names: the cell sets the cookie names of an https organization.
    explicit SignIn(bool https_names = false) : cell(https_names) {}

    // The organization's address, and the options of the desktop's (and the browser's) client.
    virtual std::string organization() const { return cell.origin(); }
    virtual ks::http::ClientOptions client_options() const { return {std::string(ks::desktop::config::user_agent)}; }

    void SetUp() override {
        ::unsetenv("BROWSER");
        ::testing::internal::CaptureStderr();
    }

    void start(bool with_window = true) {
        ks::shell::ShellConfig config;
        config.commands = ks::desktop::invoke_handler();
        app = ks::test::FakeApp::create(std::move(config));
        auto made = ks::http::Client::create(client_options());
        ASSERT_TRUE(made.has_value());
        client = *made;
        auto bound = ks::http::bind_loopback();
        ASSERT_TRUE(bound.has_value());
        port = bound->port();
        store = std::make_shared<FakeStore>();
        desktop = ks::test::build_desktop({.app = app,
                                           .client = client,
                                           .address = url(organization()),
                                           .kept = store,
                                           .loopback_port = port,
                                           .clock = clock});
        EXPECT_TRUE(app->manage(desktop));
        ks::async::spawn(
            app->executor(),
            ks::desktop::sign_in::serve_loopback(std::move(*bound), ks::desktop::sign_in::loopback_router({app, port})),
            "loopback");
        if (with_window) {
            app->run_on_main([&] {
                ks::shell::WindowSpec spec;
                spec.label = "main";
                spec.url = "kestrune://app/index.html";
                spec.command_bridge = true;
                ASSERT_TRUE(app->build_window(std::move(spec)).has_value());
            });
            main = app->fake_window("main");
        }
    }

    void TearDown() override {
        if (app) app->drain();
        (void)log();
        ::testing::internal::GetCapturedStderr();
    }

    // Everything logged so far.
    const std::string& log() {
        captured += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return captured;
    }
    std::size_t log_count(const std::string& text) {
        const auto& all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Lines written so far that hold "<LEVEL> <target>: <text>", the level as the log writes it
    // (ERROR, WARN, INFO, DEBUG): level and target are checked with the message.
    std::size_t line_count(std::string_view level, std::string_view target, std::string_view text) {
        return log_count(std::string(level) + " " + std::string(target) + ": " + std::string(text));
    }

    // The main window's navigation to /auth/login, refused by its policy, runs the request task;
    // waits for it to end.
    void request(const std::string& login, ks::desktop::sign_in::Asker asker = ks::desktop::sign_in::Asker::Page) {
        ks::test::block_on(app->executor(), ks::desktop::sign_in::request(app, url(login), asker));
    }
    std::string login_url() const { return organization() + "auth/login?returnTo=%2Fprojects"; }
    // A cell that rejects every session it issues, and as many sign-ins as a loop takes: each
    // opens the browser and completes there, and the page's request `apart` later, the next one
    // included, sends it back; that next request finds the organization paced.
    void bounce_until_paced(std::chrono::seconds apart) {
        cell.reject_sessions(true);
        start();
        for (std::size_t round = 1; round <= ks::desktop::sign_in::paced_completions; ++round) {
            request(login_url());
            ASSERT_EQ(app->opened_urls().size(), round) << log();
            EXPECT_EQ(finish_in_browser().status, 200u);
            clock->advance(apart);
        }
    }
    // A page of the organization finished loading in the main window, as its page-load policy
    // hears of it.
    void page_loaded(const std::string& path) {
        const auto handler = ks::desktop::main_window_page_load(desktop);
        app->run_on_main([&] { handler(organization() + path, ks::shell::PageLoadPhase::Finished); });
    }

    ks::desktop::SignIn record() { return desktop->sign_in.get(); }
    std::optional<ks::desktop::Waiting> waiting() {
        auto r = record();
        if (!r.attempt) return std::nullopt;
        if (auto* w = std::get_if<ks::desktop::Waiting>(&*r.attempt)) return *w;
        return std::nullopt;
    }
    std::vector<std::string> navigations() { return main ? main->navigations() : std::vector<std::string>{}; }

    // The system browser: follows the cell's redirects from the sign-in page to the loopback
    // and returns the loopback's answer.
    ks::http::ClientResponse browse(std::string target, ks::http::Headers headers = {}) {
        for (int hop = 0; hop < 5; ++hop) {
            ks::http::ClientRequest req;
            req.url = target;
            req.headers = headers;
            auto answer = client->send_blocking(std::move(req));
            EXPECT_TRUE(answer.has_value());
            if (!answer) return {};
            auto location = answer->header("Location");
            if (answer->status / 100 != 3 || !location ||
                target.find("127.0.0.1:" + std::to_string(port)) != std::string::npos)
                return *answer;
            target = std::string(*location);
        }
        return {};
    }
    // The browser at the loopback with the cell's answer after the sign-in page that opened.
    ks::http::ClientResponse finish_in_browser() {
        auto opened = app->opened_urls();
        EXPECT_FALSE(opened.empty());
        if (opened.empty()) return {};
        return browse(opened.back());
    }
    ks::http::ClientResponse loopback(const std::string& path_and_query, ks::http::Headers headers = {}) {
        ks::http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + path_and_query;
        req.headers = std::move(headers);
        auto answer = client->send_blocking(std::move(req));
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : ks::http::ClientResponse{};
    }

    ks::test::FakeCell cell;
    std::shared_ptr<ks::test::ManualClock> clock = std::make_shared<ks::test::ManualClock>();
    std::shared_ptr<ks::test::FakeApp> app;
    std::shared_ptr<ks::http::Client> client;
    std::shared_ptr<FakeStore> store;
    std::shared_ptr<ks::desktop::Desktop> desktop;
    std::shared_ptr<ks::test::FakeWindow> main;
    std::uint16_t port = 0;
    std::string captured;
};

} // namespace sign_in_test
