/*
 * Each test builds its whole world through start(), so every member stays empty or null until a
 * test calls it. start() creates a fresh folder, the fake app with the real command handler, an
 * HTTP client and a local service, then the desktop and the main window. call and call_async then
 * send commands through that window's bridge. TearDown works whether or not start ran, and ok and
 * refused build the two reply shapes the bridge returns.
 */
#pragma once
// A desktop over the fake shell with the real command table, a real HTTP client and local
// service, and a main window whose app page calls commands through the bridge.
#include "desktop_parts.hpp"
#include "fake_http_server.hpp"
#include "fake_shell.hpp"
#include "file_contents.hpp"
#include "parsed_url.hpp"
#include "poll.hpp"

#include <ks/base/http_client.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/router.hpp>
#include <ks/local/service.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace commands_test {

namespace fs = std::filesystem;
using ks::test::read_file;
using Json = nlohmann::json;

using ks::test::url;

// Waits up to five seconds for the condition.
[[nodiscard]] inline bool eventually(const std::function<bool()>& condition) {
    // The condition is checked every 5 ms, so a true result usually arrives within a few
    // milliseconds of the state changing.
    return ks::test::poll_until(condition, std::chrono::seconds(5), std::chrono::milliseconds(5));
}

// Tests derive from this fixture and must call start() before anything else, because call, address
// and the members all dereference what start() creates.
class Commands : public ::testing::Test {
protected:
    // settings_below: the settings path is placed below this path inside the test folder.
    void start(std::optional<ks::url::Url> address = std::nullopt, const fs::path& settings_below = "data") {
        // The folder name holds the pid and the test name, so parallel runs and different tests
        // never share files; remove_all first clears anything left by an earlier run.
        dir = fs::temp_directory_path() / ("ks-commands-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // With the default "data" the path is <dir>/data/settings.json, and no test creates the
        // file up front, so its absence shows nothing was saved.
        settings = dir / settings_below / "settings.json";

        ks::shell::ShellConfig config;
        // The real command table is installed, so commands reach the same handlers the program
        // uses, only over the fake shell.
        config.commands = ks::desktop::invoke_handler();
        app = ks::test::FakeApp::create(std::move(config));

        auto client = ks::http::Client::create({std::string(ks::desktop::config::user_agent)});
        ASSERT_TRUE(client.has_value());
        service = ks::local::open_service(*client, nullptr, dir / "data" / "folders.json");
        // The service only gets an origin when an address is given, matching the desktop built
        // just below with the same address.
        if (address) ks::local::set_origin(*service, *address);
        desktop = ks::test::build_desktop({.app = app,
                                           .client = *client,
                                           .address = address,
                                           .settings_path = settings,
                                           .service = service,
                                           .kept = std::make_shared<ks::desktop::kept::System>()});
        // The desktop must be managed by the app before the window is built, so the bridge has a
        // desktop to dispatch to.
        EXPECT_TRUE(app->manage(desktop));

        // Windows are built on the app's main thread; the ASSERT inside the lambda only ends that
        // lambda, not the test.
        app->run_on_main([&] {
            ks::shell::WindowSpec spec;
            spec.label = "main";
            spec.url = "kestrune://app/index.html";
            spec.command_bridge = true;
            ASSERT_TRUE(app->build_window(std::move(spec)).has_value());
        });
        main = app->fake_window("main");
    }

    void TearDown() override {
        // Pending work is drained before the folder is removed, so no late task writes into a
        // deleted directory; both guards cover tests that never called start().
        if (app) app->drain();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The app page calls a command and the test waits for the reply.
    Json call(const std::string& command, Json args = Json::object()) {
        // The current URL is reset before each call because commands such as connect navigate the
        // window, and later calls must still come from the app page.
        main->set_current_url("kestrune://app/index.html");
        return main->invoke_wait(command, std::move(args));
    }
    std::future<Json> call_async(const std::string& command, Json args = Json::object()) {
        main->set_current_url("kestrune://app/index.html");
        return main->invoke(command, std::move(args));
    }

    // The organization address as an href, or nullopt when the desktop has none.
    std::optional<std::string> address() const {
        auto a = ks::desktop::organization_address(*desktop);
        return a ? std::optional(a->href()) : std::nullopt;
    }

    fs::path dir;
    fs::path settings;
    std::shared_ptr<ks::test::FakeApp> app;
    std::shared_ptr<ks::local::Service> service;
    std::shared_ptr<ks::desktop::Desktop> desktop;
    std::shared_ptr<ks::test::FakeWindow> main;
};

// The success reply shape; the default value is JSON null, which is what commands with no result
// return.
inline Json ok(Json value = nullptr) {
    return {{"ok", true}, {"value", std::move(value)}};
}
// The refusal reply shape, for example refused("empty", "origin", nullptr) gives
// {"ok":false,"error":{"reason":"empty","origin":null}}.
inline Json refused(const char* reason, const char* key, Json text) {
    return {{"ok", false}, {"error", {{"reason", reason}, {key, std::move(text)}}}};
}

} // namespace commands_test
