// The sign-in end to end: the real binary, the fake cell in this process, and Chromium
// (headless, its own profile) started through BROWSER as the system browser. It follows the
// cell's redirects to the app's loopback; the main window ends on the organization signed in,
// or on the cell's sign-in page with the refusal code. The keyring's own prompts (to create a
// keyring, to unlock one) are real windows of a keyring on a bus of the test's own, answered
// or dismissed the way a person would.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_cell.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::page_finished;
using ks::test::shell_output;
namespace fs = std::filesystem;
using ks::test::read_file;
using namespace std::chrono_literals;

class GuiSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium")) GTEST_FAIL() << "chromium is not installed (scripts/setup installs it)";
        scratch = fs::temp_directory_path() / ("ks-gui-sign-in-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        // The system browser: Chromium with a profile of its own, its pid noted for the end.
        browser = scratch / "browser";
        pids = scratch / "browser.pids";
        std::ofstream(browser) << "#!/bin/sh\necho $$ >> '" << pids.string()
                               << "'\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
                                  "--no-first-run --disable-background-networking --disable-component-update "
                                  "--disable-sync --password-store=basic --user-data-dir='"
                               << (scratch / "profile").string() << "' \"$1\" >/dev/null 2>&1\n";
        fs::permissions(browser, fs::perms::owner_all);
    }

    void TearDown() override {
        // Ends the browsers this test started, by their own ids.
        std::istringstream ids(fs::exists(pids) ? read_file(pids) : std::string());
        std::vector<pid_t> started;
        for (pid_t pid; ids >> pid;) {
            ::kill(pid, SIGTERM);
            ::kill(-pid, SIGTERM);
            started.push_back(pid);
        }
        // A browser that is still ending writes into its profile: wait for it, within bounds,
        // and remove the scratch folder without letting a late file fail the test.
        for (int i = 0; i < 100; ++i) {
            bool running = false;
            for (pid_t pid : started) running = running || ::kill(pid, 0) == 0;
            if (!running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 20 && !scratch.empty() && fs::exists(scratch); ++i) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
            if (ignored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Starts the binary with the organization saved, as after an earlier connect.
    void start(DesktopProcess& run, std::map<std::string, std::string> env = {}) {
        run.save_organization(cell.origin());
        env.emplace("BROWSER", browser.string());
        run.start(env);
    }

    void screenshot(const std::string& name) { ks::test::screenshot(ks::test::artefacts_dir(KS_BUILD_DIR) / name); }

    // The Cookie header of the cell's requests for the path.
    std::vector<std::string> cookies_at(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : cell.server().requests("GET", path)) out.emplace_back(r.header("Cookie").value_or(""));
        return out;
    }

    ks::test::FakeCell cell;
    fs::path scratch;
    fs::path browser;
    fs::path pids;
};

TEST_F(GuiSignIn, TheBrowsersReturnSignsTheWindowInAndARestartRestoresIt) {
    auto run = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*run);
    // The organization's page sends a window without a session to /auth/login; the app begins
    // the sign-in, the browser goes through the cell to the loopback, the window to /projects.
    ASSERT_TRUE(run->wait_for_log(page_finished(cell.origin() + "projects"), 90s)) << run->log();
    ASSERT_EQ(cell.issued_sessions().size(), 1u) << run->log();
    const std::string session = cell.issued_sessions().at(0);
    ASSERT_FALSE(cookies_at("/projects").empty());
    EXPECT_EQ(cookies_at("/projects").back(), "ks_session=" + session);
    EXPECT_EQ(cell.server().requests("GET", "/auth/login").size(), 1u);
    EXPECT_NE(run->log().find(page_finished("kestrune://app/index.html?view=signing-in&attempt=1")), std::string::npos)
        << run->log();
    std::this_thread::sleep_for(500ms);
    screenshot("gui-sign-in-signed-in.png");
    run.reset();

    // A restart gives the kept sign-in back from the credential store, without a browser.
    cell.server().clear_requests();
    auto again = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*again);
    ASSERT_TRUE(again->wait_for_log(page_finished(cell.origin()), 60s)) << again->log();
    EXPECT_EQ(again->log_count("no sign-in kept for this organization"), 0u) << again->log();
    ASSERT_FALSE(cookies_at("/").empty()) << again->log();
    EXPECT_EQ(cookies_at("/").back(), "ks_session=" + session) << again->log();
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
}

// A Secret Service of the test's own: a session bus on which gnome-keyring starts on demand,
// keeps its keyrings under `home` and shows its prompts on the test's display. A keyring is
// locked whenever a new bus starts it again, as at a person's next login. Each bus has a runtime
// folder of its own, and with it the keyring's control socket: a keyring the bus before left
// behind would otherwise answer a new bus's keyring on that socket, and the new bus's keyring
// would never take its name. A step that does not happen fails the test at that step.
class PrivateKeyring {
public:
    explicit PrivateKeyring(fs::path home) : home_(std::move(home)) { fs::create_directories(home_); }
    ~PrivateKeyring() { stop(); }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Starts a bus; the keyring starts with the first call to it.
    void start() {
        stop();
        runtime_ = home_ / ("run-" + std::to_string(++buses_));
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        const std::string h = home_.string();
        const std::string out =
            shell_output("cd '" + h + "' && env HOME='" + h + "' XDG_RUNTIME_DIR='" + runtime_.string() +
                         "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h + "/config' XDG_CACHE_HOME='" + h +
                         "/cache' NO_AT_BRIDGE=1 dbus-daemon --session --fork "
                         "--print-address=1 --print-pid=1 2>/dev/null");
        std::istringstream lines(out);
        std::getline(lines, address_);
        lines >> pid_;
        ASSERT_FALSE(address_.empty()) << "no session bus started: " << out;
        ASSERT_GT(pid_, 0) << "no session bus started: " << out;
    }

    // Ends the keyring, its prompter and the bus, each by its own process id, and waits for them.
    void stop() {
        if (pid_ <= 0) return;
        std::vector<pid_t> services;
        for (const char* name : {"org.freedesktop.secrets", "org.gnome.keyring.SystemPrompter"})
            if (const pid_t service = owner(name); service > 0) services.push_back(service);
        for (const pid_t service : services) ::kill(service, SIGTERM);
        ::kill(pid_, SIGTERM);
        pid_ = -1;
        const bool ended = eventually(
            [&] {
                for (const pid_t service : services)
                    if (::kill(service, 0) == 0) return false;
                return true;
            },
            10s);
        if (!ended)
            ADD_FAILURE() << "the keyring or its prompter of the bus " << address_ << " did not end within 10 s";
    }

    // Creates the login keyring, unlocked, with `password` (the keyring's own way at login). The
    // keyring takes its name on the bus only some time after its start has returned.
    void create(const std::string& password) {
        shell_output("printf %s '" + password + "' | env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" +
                     home_.string() + "' XDG_RUNTIME_DIR='" + runtime_.string() + "' XDG_DATA_HOME='" +
                     (home_ / "data").string() +
                     "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
        ASSERT_TRUE(eventually([&] { return owner("org.freedesktop.secrets") > 0; }, 30s))
            << "the keyring created on the bus " << address_ << " did not take its name there within 30 s";
    }

    std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

    // The keyring's prompt window on the display, or "".
    static std::string prompt_window() {
        return shell_output("xdotool search --onlyvisible --classname '^gcr-prompter$' 2>/dev/null | head -n 1");
    }

    // Waits for the prompt and gives its id.
    static std::string await_prompt() {
        std::string window;
        (void)eventually(
            [&] {
                window = prompt_window();
                return !window.empty();
            },
            60s);
        return window;
    }

    // Types into the prompt what a person types: each text, the next field after it, then Return.
    static void answer(const std::string& window, const std::vector<std::string>& fields) {
        ks::test::focus(window);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ks::test::type_text(fields[i], 30);
            ks::test::press(i + 1 < fields.size() ? "Tab" : "Return");
        }
    }

    static void dismiss(const std::string& window) {
        ks::test::focus(window);
        ks::test::press("Escape");
    }

private:
    // The process that owns the name on the bus, or -1.
    pid_t owner(const char* name) const {
        const std::string pid =
            shell_output("env DBUS_SESSION_BUS_ADDRESS='" + address_ +
                         "' gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
                         name + " 2>/dev/null | sed -E 's/.* ([0-9]+).*/\\1/'");
        return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
    }

    fs::path home_;
    fs::path runtime_;
    int buses_ = 0;
    std::string address_;
    pid_t pid_ = -1;
};

// Longer than the store's deadline of 25 s for an answer of the service, which must not apply to a
// person at a prompt.
constexpr auto slow_person = 27s;

TEST_F(GuiSignIn, TheKeyringsPromptsWaitForThePersonAtSignInAndAtTheNextStart) {
    PrivateKeyring keyring(scratch / "keyring");
    ASSERT_NO_FATAL_FAILURE(keyring.start());

    // No keyring yet: keeping the new sign-in asks the person to create one.
    auto run = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*run, keyring.env());
    const std::string create = PrivateKeyring::await_prompt();
    ASSERT_FALSE(create.empty()) << run->log();
    std::this_thread::sleep_for(slow_person);
    // The prompt is still there for the person.
    EXPECT_EQ(PrivateKeyring::prompt_window(), create);
    screenshot("gui-sign-in-keyring-create-prompt.png");
    // The window waits for the keep before it shows the organization.
    EXPECT_EQ(run->log_count(page_finished(cell.origin() + "projects")), 0u) << run->log();
    PrivateKeyring::answer(create, {"keyring-pw", "keyring-pw"});
    ASSERT_TRUE(run->wait_for_log(page_finished(cell.origin() + "projects"), 60s)) << run->log();
    EXPECT_EQ(run->log_count(" WARN ks_desktop::kept"), 0u) << run->log();
    ASSERT_EQ(cell.issued_sessions().size(), 1u);
    const std::string session = cell.issued_sessions().at(0);
    run.reset();

    // The next login: the keyring is locked, and the restore asks the person to unlock it. The
    // window stays on its opening view meanwhile, and answers.
    ASSERT_NO_FATAL_FAILURE(keyring.start());
    cell.server().clear_requests();
    auto again = std::make_unique<DesktopProcess>(KS_BINARY);
    start(*again, keyring.env());
    const std::string unlock = PrivateKeyring::await_prompt();
    ASSERT_FALSE(unlock.empty()) << again->log();
    std::this_thread::sleep_for(slow_person);
    screenshot("gui-sign-in-keyring-unlock-prompt.png");
    EXPECT_EQ(PrivateKeyring::prompt_window(), unlock);
    EXPECT_EQ(again->log_count(page_finished(cell.origin())), 0u) << again->log();
    EXPECT_EQ(again->log_count(page_finished("kestrune://app/index.html?view=opening")), 1u) << again->log();
    EXPECT_EQ(again->windows("Kestrune").size(), 1u);
    PrivateKeyring::answer(unlock, {"keyring-pw"});
    ASSERT_TRUE(again->wait_for_log(page_finished(cell.origin()), 60s)) << again->log();
    EXPECT_EQ(again->log_count(" WARN ks_desktop::kept"), 0u) << again->log();
    ASSERT_FALSE(cookies_at("/").empty()) << again->log();
    EXPECT_EQ(cookies_at("/").front(), "ks_session=" + session) << again->log();
    EXPECT_EQ(cell.server().count("GET", "/auth/login"), 0u);
}

TEST_F(GuiSignIn, ADismissedUnlockPromptIsReportedAsSuchAndTheWindowGoesOn) {
    PrivateKeyring keyring(scratch / "keyring");
    ASSERT_NO_FATAL_FAILURE(keyring.start());
    ASSERT_NO_FATAL_FAILURE(keyring.create("keyring-pw"));
    ASSERT_NO_FATAL_FAILURE(keyring.start()); // locked from here on

    DesktopProcess run(KS_BINARY);
    start(run, keyring.env());
    const std::string unlock = PrivateKeyring::await_prompt();
    ASSERT_FALSE(unlock.empty()) << run.log();
    std::this_thread::sleep_for(slow_person);
    PrivateKeyring::dismiss(unlock);
    ASSERT_TRUE(run.wait_for_log(page_finished(cell.origin()), 30s)) << run.log();
    EXPECT_EQ(run.log_count("WARN ks_desktop::kept: the kept sign-in could not be read "
                            "err=the keyring's prompt was dismissed"),
              1u)
        << run.log();
    EXPECT_EQ(run.log_count("no answer within"), 0u) << run.log();
}

TEST_F(GuiSignIn, ARefusalEndsOnTheCellsSignInPageWithTheCode) {
    cell.refuse_with("not_a_member");
    DesktopProcess run(KS_BINARY);
    start(run);
    const std::string window_url = cell.origin() + "sign-in?refused=not_a_member&redirect_uri=%2Fprojects";
    ASSERT_TRUE(run.wait_for_log(page_finished(window_url), 90s)) << run.log();
    // The browser was sent to the same page, without the return address.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : cell.server().requests("GET", "/sign-in"))
            if (r.query == "refused=not_a_member") return true;
        return false;
    }));
    EXPECT_TRUE(cell.issued_sessions().empty());
    std::this_thread::sleep_for(500ms);
    screenshot("gui-sign-in-refused.png");
}

} // namespace
