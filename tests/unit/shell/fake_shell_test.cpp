// The awaitable helpers over the shell's callback operations, driven through the fake shell,
// and the fake's own bridge rules that the desktop's tests rely on.
#include "fake_shell.hpp"

#include <ks/shell/async.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocator at -O2 and warns about a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using ks::shell::Cookie;

// Each awaitable helper sets, reads and deletes one cookie, and the task must be back on a runtime
// worker after each co_await.
TEST(ShellAsync, CookieRoundTripResumesOnTheRuntime) {
    auto app = ks::test::FakeApp::create();
    app->run_on_main([&] { ASSERT_TRUE(app->build_window({.label = "main", .url = "https://cell.example/"})); });
    auto window = app->window("main");

    auto task = [&]() -> boost::asio::awaitable<std::vector<Cookie>> {
        // No expires is given, so the read-back cookie should report SessionOnly.
        Cookie c{.name = "ks_session", .value = "v1", .domain = "cell.example", .path = "/"};
        auto set = co_await ks::shell::async_set_cookie(window, c, boost::asio::use_awaitable);
        EXPECT_TRUE(set);
        EXPECT_TRUE(app->runtime().on_worker());
        auto read = co_await ks::shell::async_cookies(window, "https://cell.example/", boost::asio::use_awaitable);
        EXPECT_TRUE(read);
        // The cookie deleted is the one just read back, so the store ends empty.
        auto del = co_await ks::shell::async_delete_cookie(window, read->at(0), boost::asio::use_awaitable);
        EXPECT_TRUE(del);
        co_return *read;
    };
    // use_future lets the test thread wait at most five seconds, so a helper that never resumes
    // fails the test instead of hanging it.
    auto read = boost::asio::co_spawn(app->executor(), task(), boost::asio::use_future);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto cookies = read.get();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].value, "v1");
    EXPECT_TRUE(std::holds_alternative<ks::shell::SessionOnly>(*cookies[0].expires));
    EXPECT_TRUE(app->cookies().empty());
}

TEST(ShellAsync, OnMainRunsOnTheMainThreadAndReportsAClosedWindow) {
    auto app = ks::test::FakeApp::create();
    // The future holds a Result wrapping the lambda's return: r checks the call went through, *r
    // that the lambda ran on the main thread.
    auto on_main = ks::shell::async_on_main(
        *app, [&] { return app->on_main_thread(); }, boost::asio::use_future);
    ASSERT_EQ(on_main.wait_for(5s), std::future_status::ready);
    auto r = on_main.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);

    app->run_on_main([&] { ASSERT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/"})); });
    auto window = app->window("main");
    // After close the handle still exists, but lookups by label give null, and both async and
    // direct calls on it fail with "the window is gone".
    ASSERT_TRUE(window->close());
    EXPECT_EQ(app->window("main"), nullptr);
    auto read = ks::shell::async_cookies(window, "https://x/", boost::asio::use_future);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto cookies = read.get();
    ASSERT_FALSE(cookies);
    EXPECT_EQ(cookies.error().message(), "the window is gone");
    EXPECT_EQ(window->navigate("https://x/").error().message(), "the window is gone");
}

// A cookie call that cannot reach the store answers once, at once, on the caller's thread.
TEST(ShellWindow, CookieCallsThatCannotBeCarriedAnswerAtOnce) {
    using Stop = void (*)(std::shared_ptr<ks::test::FakeApp> & app, const ks::shell::WindowHandle& window);
    // Each case makes the window unreachable in a different way before any cookie call is made.
    struct Case {
        const char* name;
        Stop stop;
        std::string error;
    };
    const Case cases[] = {
        {"closed window", [](auto&, const auto& window) { ASSERT_TRUE(window->close()); }, "the window is gone"},
        {"app gone", [](auto& app, const auto&) { app.reset(); }, "the window is gone"},
        {"event loop ended", [](auto& app, const auto&) { app->end_event_loop(); }, "the event loop has ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = ks::test::FakeApp::create();
        app->run_on_main([&] { ASSERT_TRUE(app->build_window({.label = "main", .url = "https://cell.example/"})); });
        auto window = app->window("main");
        c.stop(app, window);

        // Every callback must run on the caller's thread before the call returns, so heard is
        // already full when it is checked without any wait.
        const auto caller = std::this_thread::get_id();
        std::vector<std::string> heard;
        auto hear = [&](const auto& result) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            heard.push_back(result ? "answered" : result.error().message());
        };
        Cookie cookie{.name = "ks_session", .value = "v1", .domain = "cell.example", .path = "/"};
        window->get_cookies("https://cell.example/", [&](ks::shell::Result<std::vector<Cookie>> r) { hear(r); });
        window->set_cookie(cookie, [&](ks::shell::Result<void> r) { hear(r); });
        window->delete_cookie(cookie, [&](ks::shell::Result<void> r) { hear(r); });
        // Each of the three calls is heard exactly once, all with the case's error.
        EXPECT_EQ(heard, std::vector<std::string>(3, c.error));
    }
}

TEST(FakeShell, BridgeAnswersOnlyTheAppPagesOfABridgedWindow) {
    ks::shell::ShellConfig config;
    config.commands.add({"ping", {}, [](ks::shell::Call call) { call.reply.ok(call.window); }});
    auto app = ks::test::FakeApp::create(std::move(config));
    app->run_on_main([&] {
        ASSERT_TRUE(app->build_window({.label = "main", .url = "kestrune://app/index.html", .command_bridge = true}));
        ASSERT_TRUE(app->build_window({.label = "agent", .url = "kestrune://app/index.html"}));
    });
    auto main = app->fake_window("main");
    EXPECT_EQ(main->invoke_wait("ping"), (nlohmann::json{{"ok", true}, {"value", "main"}}));
    EXPECT_EQ(main->invoke_wait("pong")["ok"], false);
    // The agent window loads the same app page but was built without the bridge, so its call
    // fails.
    EXPECT_EQ(app->fake_window("agent")->invoke_wait("ping")["ok"], false);
    main->set_current_url("https://cell.example/");
    EXPECT_EQ(main->invoke_wait("ping")["ok"], false);
}

// The last App handle is released inside a task on the app's own executor, and the test only needs
// that task to finish within five seconds.
TEST(FakeShell, TheLastHandleMayBeDroppedByATask) {
    std::promise<void> dropped;
    auto done = dropped.get_future();
    {
        auto app = ks::test::FakeApp::create();
        std::shared_ptr<ks::shell::App> handle = app;
        boost::asio::post(app->executor(), [handle = std::move(handle), &dropped]() mutable {
            std::this_thread::sleep_for(50ms); // let the test drop its own handle first
            handle.reset();                    // destroys the app on its own worker
            dropped.set_value();
        });
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

} // namespace
