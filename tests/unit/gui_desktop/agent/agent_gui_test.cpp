// The agent on this computer with the real binary: a saved organization starts the fake
// harness (node), the menu opens its page in the agent window, links there move the main
// window or go to BROWSER, a switch of organization restarts the harness, and quitting the
// application ends it.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"
#include "harness_fixture.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::keys;
using ks::test::page_finished;
namespace fs = std::filesystem;
using ks::test::read_file;
using namespace std::chrono_literals;

constexpr const char* agent_title = "Kestrune: agent on this computer";

// Keeps a picture of the whole screen under this name.
void screenshot(const std::string& name) {
    ks::test::screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / name);
}

// A click into the window after raising it (the main window comes forward on its own links).
void click(const std::string& window, int x, int y) {
    ks::test::raise(window);
    std::this_thread::sleep_for(300ms);
    ks::test::click(window, x, y);
}

bool gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Three large links stacked from the top: the organization's page, another site, and a mail
// link for a new window. On its own, the page's script asks for phone and mail windows, then
// tells the harness that it did.
constexpr const char* agent_page = R"(<!doctype html><html><head><meta charset="utf-8"><title>agent</title>
<style>body{margin:0;font:32px sans-serif} a{display:block;height:200px;line-height:200px;padding-left:40px}
#org{background:#dde} #out{background:#ded} #mail{background:#edd}</style></head>
<body><a id="org" href="{gateway}projects">Projects</a>
<a id="out" href="https://elsewhere.invalid/from-agent">Elsewhere</a>
<a id="mail" href="mailto:clicked@elsewhere.invalid" target="_blank">Mail</a>
<script>window.open("tel:+4930123"); window.open("mailto:script@elsewhere.invalid");
fetch("/script-opened")</script></body></html>)";

class GuiAgent : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* cell : {&cell_a, &cell_b}) {
            cell->on("GET", "/auth/providers", ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"});
            cell->on("GET", "/", ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<p>organization</p>"});
            cell->on("GET", "/projects", ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<p>projects</p>"});
        }
        harness.plan({{{"check_token", true}, {"page", agent_page}}});
    }

    void start() {
        run.start({{"BROWSER", browser.program().string()}, {"KESTRUNE_HARNESS_DIR", harness.path().string()}});
    }

    std::string window(const std::string& title) {
        std::string id;
        // An empty id tells the caller that no such window appeared.
        (void)eventually([&] {
            auto all = run.windows(title);
            if (!all.empty()) id = all.front();
            return !id.empty();
        });
        return id;
    }

    bool requested(const std::string& path) {
        const auto text = read_file(harness.path() / "requests.jsonl");
        return text.find("\"url\":\"" + path + "\"") != std::string::npos;
    }

    ks::test::FakeHttpServer cell_a, cell_b;
    DesktopProcess run{KS_BINARY};
    ks::test::HarnessFolder harness;
    ks::test::RecordingBrowser browser{run.home()};
};

TEST_F(GuiAgent, TheAgentRunsBesideASavedOrganizationAndItsWindowSteersLinks) {
    const std::string origin = cell_a.base_url() + "/";
    run.save_organization(origin);
    start();
    ASSERT_TRUE(run.wait_for_log("INFO ks_desktop::agent: the agent runs origin=" + origin)) << run.log();

    // The harness got the organization, the local API and the data folder, and its token
    // opens the local API.
    const auto report = harness.starts().at(0);
    EXPECT_EQ(report["env"]["KESTRUNE_GATEWAY_URL"], origin);
    EXPECT_TRUE(report["env"]["KESTRUNE_DESKTOP_API"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(report["env"]["TVQ_HOME"], (run.data_dir() / "agent").string());
    EXPECT_EQ(report["env"]["TVQ_TELEMETRY_DISABLED"], "1");
    EXPECT_EQ(report["api_status"], 200);
    EXPECT_EQ(run.log().find(report["token"].get<std::string>()), std::string::npos);

    // The menu's third item opens the agent's page in its own window.
    const auto main = window("Kestrune");
    ASSERT_FALSE(main.empty()) << run.log();
    ASSERT_TRUE(run.wait_for_log(page_finished(origin))) << run.log();
    keys(main, "F10 Down Down Down Return");
    const auto agent = window(agent_title);
    ASSERT_FALSE(agent.empty()) << run.log();
    ASSERT_TRUE(eventually([&] { return requested("/start?view=chat"); })) << run.log();
    std::this_thread::sleep_for(700ms);
    screenshot("gui-agent-window.png");

    // A link to the organization moves the main window; the agent window stays.
    click(agent, 300, 100);
    EXPECT_TRUE(run.wait_for_log(page_finished(origin + "projects"))) << run.log();
    EXPECT_EQ(run.windows(agent_title).size(), 1u);

    // A link elsewhere goes to BROWSER.
    click(agent, 300, 300);
    EXPECT_TRUE(eventually([&] {
        return browser.text().find("https://elsewhere.invalid/from-agent\n") != std::string::npos;
    })) << run.log();

    // A mail link for a new window that the person clicked goes there too; the phone and mail
    // windows that the page's script asked for on its own went nowhere.
    ASSERT_TRUE(eventually([&] { return requested("/script-opened"); })) << run.log();
    click(agent, 300, 500);
    EXPECT_TRUE(eventually([&] {
        return browser.text().find("mailto:clicked@elsewhere.invalid\n") != std::string::npos;
    })) << run.log();
    EXPECT_EQ(browser.text().find("tel:"), std::string::npos) << browser.text();
    EXPECT_EQ(browser.text().find("mailto:script@"), std::string::npos) << browser.text();

    // Quitting ends the application, and the harness with it (its input closes).
    const int pid = report["pid"].get<int>();
    keys(main, "F10 Up Return");
    ASSERT_TRUE(run.wait_exit(10s)) << run.log();
    EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s));
    EXPECT_EQ(harness.ends().size(), 1u);
}

TEST_F(GuiAgent, WithoutARunningAgentTheMenuSaysSo) {
    // The harness ends before it is ready: the menu tells that the agent does not run.
    harness.plan({{{"exit_before_token", 1}}});
    const std::string first = cell_a.base_url() + "/";
    run.save_organization(first);
    start();
    ASSERT_TRUE(run.wait_for_log("ERROR ks_desktop::agent: the agent did not start")) << run.log();
    const auto main = window("Kestrune");
    ASSERT_FALSE(main.empty()) << run.log();
    ASSERT_TRUE(run.wait_for_log(page_finished(first))) << run.log();
    const auto before = run.windows(".*").size();
    keys(main, "F10 Down Down Down Return");
    EXPECT_TRUE(eventually([&] { return run.windows(".*").size() > before; }, 5s)) << "no message box";
    EXPECT_TRUE(run.windows(agent_title).empty());
    screenshot("gui-agent-not-running.png");
    EXPECT_EQ(harness.starts().size(), 1u);
}

TEST_F(GuiAgent, ASwitchOfOrganizationRestartsTheHarness) {
    const std::string first = cell_a.base_url() + "/";
    run.save_organization(first);
    start();
    ASSERT_TRUE(run.wait_for_log("the agent runs origin=" + first)) << run.log();
    const auto main = window("Kestrune");
    ASSERT_FALSE(main.empty()) << run.log();
    ASSERT_TRUE(run.wait_for_log(page_finished(first))) << run.log();

    keys(main, "F10 Down Return");
    ASSERT_TRUE(run.wait_for_log(page_finished("kestrune://app/index.html?view=connect"))) << run.log();
    std::this_thread::sleep_for(700ms);
    // The menu leaves the keyboard with the window, not the page's field: click the page and
    // move to its first field.
    click(main, 640, 700);
    ks::test::focus(main);
    ks::test::press("Tab");
    std::this_thread::sleep_for(300ms);
    ks::test::type_text(cell_b.base_url(), 40);
    screenshot("gui-agent-switch-typed.png");
    std::this_thread::sleep_for(300ms);
    ks::test::press("Return");
    const std::string second = cell_b.base_url() + "/";
    ASSERT_TRUE(run.wait_for_log("the agent runs origin=" + second, 30s)) << run.log();
    const auto starts = harness.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["env"]["KESTRUNE_GATEWAY_URL"], first);
    EXPECT_EQ(starts[1]["env"]["KESTRUNE_GATEWAY_URL"], second);
    EXPECT_EQ(starts[1]["api_status"], 200);
    // The first harness was asked to end through its input, and did.
    EXPECT_TRUE(eventually([&] { return gone(starts[0]["pid"].get<int>()); }, 10s));
    EXPECT_EQ(harness.ends().size(), 1u);
}

} // namespace
