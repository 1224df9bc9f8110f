// Setup over the fake shell: its order, what it builds and registers, and its failures.
#include "frame_support.hpp"

#include <ks/desktop/config/config.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/setup.hpp>
#include <ks/desktop/update/updater.hpp>
#include <ks/local/service.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace fs = std::filesystem;
using frame_test::eventually;

namespace {

class Setup : public testing::Test {
protected:
    // A random suffix keeps concurrent runs out of each other's folders. Downloads is created
    // here, but the data folder is not, so a test without save_settings starts with no settings
    // file.
    void SetUp() override {
        root = fs::temp_directory_path() / ("ks-frame-" + std::to_string(std::random_device{}()));
        data = root / "app.kestrune.desktop";
        fs::create_directories(root / "Downloads");
    }
    // The fake app is released before its data and downloads folders are deleted.
    void TearDown() override {
        app.reset();
        fs::remove_all(root);
    }

    // The raw text is written unchanged, so malformed settings can be stored on purpose. The data
    // folder is created first because SetUp leaves it absent.
    void save_settings(const std::string& text) {
        fs::create_directories(data);
        std::ofstream(data / "settings.json") << text;
    }

    // Runs setup as the shell does, capturing standard error.
    ks::shell::Result<void> run(bool updates) {
        // Every call builds a new app, so a test may call run repeatedly. The setup hook forwards
        // the updates flag to ks::desktop::setup.
        ks::shell::ShellConfig config;
        config.setup = [updates](const ks::shell::AppHandle& a) { return ks::desktop::setup(a, updates); };
        app = ks::test::FakeApp::create(std::move(config));
        app->set_data_dir(data);
        app->set_downloads_dir(root / "Downloads");
        // The hook runs after the folders are set but before setup, so a subclass can break one
        // step. Standard error is captured only around run_setup, so log holds setup's lines
        // alone.
        before_setup();
        testing::internal::CaptureStderr();
        auto result = app->run_setup();
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    virtual void before_setup() {}

    // This yields null when setup never registered a Desktop, which the failure cases rely on.
    std::shared_ptr<ks::desktop::Desktop> desktop() { return app->try_state<ks::desktop::Desktop>(); }

    fs::path root, data;
    std::shared_ptr<ks::test::FakeApp> app;
    std::string log;
};

// Flattens a menu entry into a comparable string. Items carry their id and text, separators and
// Quit carry their kind, and any other alternative counts as a submenu.
std::string item_id(const ks::shell::MenuEntry& entry) {
    if (auto* item = std::get_if<ks::shell::MenuItem>(&entry)) return "item:" + item->id + ":" + item->text;
    if (std::holds_alternative<ks::shell::MenuSeparator>(entry)) return "separator";
    if (std::holds_alternative<ks::shell::QuitItem>(entry)) return "quit";
    return "submenu";
}

} // namespace

TEST_F(Setup, WithoutSettingsOpensTheConnectPageAndBuildsEverything) {
    ASSERT_TRUE(run(false));
    auto d = desktop();
    ASSERT_TRUE(d);

    // The shared state right after start.
    EXPECT_FALSE(d->address.get());
    EXPECT_FALSE(d->sign_in.get().attempt);
    EXPECT_EQ(d->sign_in.get().count, 0u);
    EXPECT_FALSE(d->agent.get());
    EXPECT_EQ(d->navigations.load(), 0u);
    EXPECT_EQ(d->settings_path, data / "settings.json");
    EXPECT_NE(d->loopback_port, 0u);
    // The endpoint must point at loopback over plain http, and its token must be the one the
    // service holds.
    EXPECT_TRUE(d->endpoint.url.href().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(d->endpoint.token, d->service->token);
    EXPECT_FALSE(ks::local::current_origin(*d->service));

    // The menu: one submenu with three items, a separator and Quit.
    auto menu = app->menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->submenus.size(), 1u);
    EXPECT_EQ(menu->submenus[0].title, "Kestrune");
    std::vector<std::string> entries;
    for (const auto& e : menu->submenus[0].entries) entries.push_back(item_id(e));
    EXPECT_EQ(entries,
              (std::vector<std::string>{"item:switch-organization:Switch Organization\u2026",
                                        "item:project-folders:Project Folders\u2026",
                                        "item:agent-window:Agent on This Computer\u2026", "separator", "quit"}));

    // The main window.
    auto built = app->built_windows();
    ASSERT_EQ(built.size(), 1u);
    const auto& spec = built[0];
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url, "kestrune://app/index.html");
    EXPECT_EQ(spec.title, "Kestrune");
    EXPECT_EQ(spec.inner_size, (ks::shell::Size{1280, 800}));
    EXPECT_EQ(spec.min_inner_size, (ks::shell::Size{900, 600}));
    EXPECT_EQ(spec.init_script, "window.__KESTRUNE_DESKTOP__ = true;");
    EXPECT_TRUE(spec.command_bridge);
    EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_page_load && spec.on_download);

    // The start line, with no organization.
    EXPECT_NE(log.find(" INFO ks_desktop: starting origin=none loopback=" + std::to_string(d->loopback_port)),
              std::string::npos)
        << log;

    // The agent start ran without an organization and left the slot empty; nothing restored.
    EXPECT_TRUE(eventually([&] { return d->agent_generation.load() == 1; }));
    EXPECT_FALSE(d->harness);
    EXPECT_TRUE(app->fake_window("main")->navigations().empty());
    EXPECT_FALSE(app->try_state<ks::desktop::update::Pending>());
}

TEST_F(Setup, ASavedBareHostOpensTheOpeningViewAndGoesToTheOrganization) {
    save_settings(R"({"origin":"cell.example"})");
    ASSERT_TRUE(run(false));
    auto d = desktop();
    ASSERT_TRUE(d->address.get());
    EXPECT_EQ(d->address.get()->href(), "https://cell.example/");
    EXPECT_EQ(ks::local::current_origin(*d->service)->href(), "https://cell.example/");
    EXPECT_EQ(app->built_windows().at(0).url, "kestrune://app/index.html?view=opening");
    EXPECT_NE(log.find("starting origin=https://cell.example/ loopback="), std::string::npos) << log;
    // Nothing navigated meanwhile: the restore sends the window to the organization.
    auto window = app->fake_window("main");
    // The restore finishes after setup has returned, so the test waits for the first navigation
    // before checking it.
    ASSERT_TRUE(eventually([&] { return !window->navigations().empty(); }));
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"https://cell.example/"});
}

TEST_F(Setup, SavedAddressesTheRulesRefuseMeanNoOrganization) {
    // The four texts are an http address, a null origin, invalid JSON and a missing key. Each is
    // refused quietly: no organization, the connect page, and no WARN or ERROR line. Each
    // iteration overwrites settings.json and reruns setup.
    for (const std::string text : {R"({"origin":"http://cell.example/"})", R"({"origin":null})", "not json", "{}"}) {
        save_settings(text);
        ASSERT_TRUE(run(false)) << text;
        EXPECT_FALSE(desktop()->address.get()) << text;
        EXPECT_EQ(app->built_windows().at(0).url, "kestrune://app/index.html") << text;
        EXPECT_NE(log.find("starting origin=none"), std::string::npos) << text;
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
}

TEST_F(Setup, UpdatesEnabledRegistersThePendingUpdate) {
    ASSERT_TRUE(run(true));
    EXPECT_TRUE(app->try_state<ks::desktop::update::Pending>());
    EXPECT_EQ(app->built_windows().size(), 1u);
    // The exit callback finds nothing to install and does nothing: no line, no quit, no
    // window, and the pending state stays registered and free.
    testing::internal::CaptureStderr();
    // An Exit event with nothing pending must leave every observable part untouched.
    ks::desktop::update::on_run_event(app, {ks::shell::RunEventKind::Exit, 0});
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ks_desktop::update"), std::string::npos) << log;
    auto pending = app->try_state<ks::desktop::update::Pending>();
    ASSERT_TRUE(pending);
    // try_to_lock succeeds only if nothing still holds the pending mutex, which shows the exit
    // callback did not keep it.
    std::unique_lock free(pending->mutex, std::try_to_lock);
    EXPECT_TRUE(free.owns_lock());
    EXPECT_FALSE(app->quit_requested());
    EXPECT_EQ(app->built_windows().size(), 1u);
}

// The address and token handed to the agent are those of the API setup started: it answers
// there and takes that token only.
TEST_F(Setup, TheApiAnswersAtTheEndpointItRecords) {
    ASSERT_TRUE(run(false));
    const auto endpoint = desktop()->endpoint;
    ASSERT_TRUE(endpoint.url.port());
    const auto port = *endpoint.url.port();
    // Sends a raw request carrying the given bearer token. Adding one character to the valid token
    // must turn 200 into 401.
    const auto ask = [port](const std::string& token) {
        return frame_test::exchange(port, "GET /v1/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
    };
    EXPECT_EQ(ask(endpoint.token).status, 200u);
    EXPECT_EQ(ask(endpoint.token + "A").status, 401u);
}

TEST_F(Setup, TheLoopbackAnswersOnceSetupHasReturned) {
    ASSERT_TRUE(run(false));
    const auto port = desktop()->loopback_port;
    auto answer =
        frame_test::exchange(port, "GET /auth/complete?code=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nConnection: close\r\n\r\n");
    // A loopback request with no sign-in waiting is answered with 409 and a plain reason. This
    // shows the loopback server is already listening once setup returns.
    EXPECT_EQ(answer.status, 409u);
    EXPECT_NE(answer.body.find("No sign-in is waiting"), std::string::npos);
}

namespace {

// arrange must be set before run, because before_setup calls it unconditionally, and calling an
// empty std::function throws.
class FailingSetup : public Setup {
protected:
    std::function<void(ks::test::FakeApp&)> arrange;
    void before_setup() override { arrange(*app); }
};

} // namespace

// The cases trace setup's order. A missing data folder stops it before the Desktop is registered.
// A refused menu stops it after registration but before the start line. A refused window stops it
// after the start line. No case leaves a window behind.
TEST_F(FailingSetup, FatalStepsStopSetupBeforeAnyWindow) {
    struct Case {
        const char* name;
        std::function<void(ks::test::FakeApp&)> arrange;
        bool desktop_registered;
        bool start_logged;
    };
    const Case cases[] = {
        {"no data folder", [](ks::test::FakeApp& a) { a.set_data_dir(ks::shell::Error{"no folder"}); }, false, false},
        {"menu refused", [](ks::test::FakeApp& a) { a.fail_set_menu(ks::shell::Error{"no menu"}); }, true, false},
        {"window refused", [](ks::test::FakeApp& a) { a.fail_next_build(ks::shell::Error{"no window"}); }, true, true},
    };
    for (const auto& c : cases) {
        arrange = c.arrange;
        auto result = run(false);
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(static_cast<bool>(desktop()), c.desktop_registered) << c.name;
        EXPECT_TRUE(app->window_labels().empty()) << c.name;
        EXPECT_EQ(log.find("starting") != std::string::npos, c.start_logged) << c.name;
    }
}

// No downloads folder is set, yet setup still succeeds and builds the main window. Only a download
// through that window is refused, returning false.
TEST_F(Setup, DownloadsFolderMissingStillBuildsTheWindow) {
    ks::shell::ShellConfig config;
    config.setup = [](const ks::shell::AppHandle& a) { return ks::desktop::setup(a, false); };
    app = ks::test::FakeApp::create(std::move(config));
    app->set_data_dir(data);
    ASSERT_TRUE(app->run_setup());
    ks::shell::DownloadEvent event;
    event.url = "https://cell.example/report.pdf";
    event.destination = "/tmp/report.pdf";
    EXPECT_FALSE(app->fake_window("main")->simulate_download(event));
}
