// Every log line of the sign-in and of the restore, each with its level and target: one
// scene per line, and the line written exactly once.
#include "block_on.hpp"
#include "sign_in_fixture.hpp"

#include <ks/base/async.hpp>

#include <sys/socket.h>

#include <filesystem>

using namespace sign_in_test;
namespace si = ks::desktop::sign_in;

namespace {

// One table row: level and target are literals, and the test joins them with the text as "LEVEL
// target: text" before counting that string in the log.
struct Line {
    const char* scene;
    const char* level;
    const char* target;
    std::string text; // message and fields; a text ending in "=" leaves the field's value open
};

// Lets googletest show a failing parameter by its scene name alone instead of dumping the struct's
// bytes.
void PrintTo(const Line& line, std::ostream* out) {
    *out << line.scene;
}

// The descriptor of this process's socket that listens on the port, found through /proc (a
// connection of another test may use the same port number on its own side).
int listening_on_port(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Each entry under /proc/self/fd is named by its descriptor number.
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        // A descriptor that is not a socket fails getsockname and is passed over. Only an IPv4
        // socket on this port whose SO_ACCEPTCONN reads nonzero is returned, so a connected socket
        // that shares the port number is skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening != 0)
            return fd;
    }
    // -1 when no descriptor matches; the caller asserts that the result is not negative.
    return -1;
}

} // namespace

// Parameterised over Line: each instance starts the fixture, runs the one scene its row names, and
// counts the line that row expects.
class SignInLogLine : public SignIn, public testing::WithParamInterface<Line> {
protected:
    // A session the cell knows, plus the same value as the window's ks_session cookie, so the
    // window already counts as signed in when the request comes.
    void put_live_session() {
        cell.add_session("live");
        app->put_cookie({.name = "ks_session", .value = "live", .domain = "127.0.0.1", .path = "/"});
    }
    // Runs the kept sign-in restore for the cell's origin on the app's executor and waits for it
    // to finish.
    void restore() { ks::test::block_on(app->executor(), ks::desktop::kept::restore(desktop, url(cell.origin()))); }
    // An expiry makes this cookie a session left on disk, which the restore ends at the cell and
    // then takes out.
    void put_disk_session() {
        ks::shell::Cookie disk{.name = "ks_session", .value = "disk", .domain = "127.0.0.1", .path = "/"};
        disk.expires = std::chrono::sys_seconds(std::chrono::seconds(2'000'000'000));
        app->put_cookie(disk);
    }
    // Invokes the command from the app's own page with attempt 7, which the expected lines report
    // as an attempt already replaced.
    void command(const char* name) {
        main->set_current_url("kestrune://app/index.html");
        main->invoke_wait(name, {{"attempt", 7}});
    }
    // A loopback server of its own on the socket given, served as setup serves it; returns once
    // the serve task has ended.
    void serve(ks::http::BoundSocket socket) {
        // Blocks until serve_loopback returns. In both scenes that use it, that happens on its
        // error path.
        ks::test::block_on(app->executor(), si::serve_loopback(std::move(socket), si::loopback_router({app, port})));
    }
};

TEST_P(SignInLogLine, IsWrittenOnceWithItsLevelAndTarget) {
    const Line& line = GetParam();
    // The scenes are built inside the test so that each lambda can capture the fixture. Only the
    // scene the parameter names runs, and at() throws if that name has no entry.
    const std::map<std::string, std::function<void()>> scenes = {
        {"signed in already",
         [&] {
             put_live_session();
             request(login_url());
         }},
        {"start failed",
         [&] {
             // The login answers 200 instead of a redirect, so the start fails with "the cell
             // answered 200 OK".
             cell.break_login(ks::test::Reply{200, {}, "a page"});
             request(login_url());
         }},
        {"replaced while it began",
         [&] {
             desktop->sign_in.set({std::nullopt, 1});
             ks::test::block_on(app->executor(), si::begin(1, desktop, url(login_url()), false));
         }},
        {"no browser",
         [&] {
             // Opening the URL fails with "no handler", which the ERROR line carries as err.
             app->fail_open_url(ks::shell::Error{"no handler"});
             request(login_url());
         }},
        {"under way",
         [&] {
             request(login_url());
             // The second request comes while the first attempt is still waiting in the browser.
             request(login_url());
         }},
        {"completion failed",
         [&] {
             request(login_url());
             // A code the cell never issued, so the completion is answered 400 Bad Request.
             loopback("/auth/complete?code=not-the-flows");
         }},
        {"refusal not the cell's",
         [&] {
             request(login_url());
             loopback("/auth/refused");
         }},
        {"refused",
         [&] {
             // The cell refuses with not_a_member once the browser finishes.
             cell.refuse_with("not_a_member");
             request(login_url());
             finish_in_browser();
         }},
        {"stale retry", [&] { command("retry_sign_in"); }},
        {"stale cancel", [&] { command("cancel_sign_in"); }},
        {"loopback did not start", [&] { serve(ks::http::BoundSocket{}); }},
        {"loopback stopped",
         [&] {
             // Binds a real loopback socket and shuts it down at the OS level before serving it,
             // so the first accept fails.
             auto bound = ks::http::bind_loopback();
             ASSERT_TRUE(bound);
             const int listening = listening_on_port(bound->port());
             ASSERT_GE(listening, 0);
             // A listening socket shut down fails the accept that waits on it.
             ::shutdown(listening, SHUT_RDWR);
             // The accept's error text is not fixed, so the expected line ends at "err=".
             serve(std::move(*bound));
         }},
        {"logout refused",
         [&] {
             // A 500 from logout is not 2xx, so the disk session is reported as not ended.
             cell.server().on("POST", "/auth/logout", ks::test::Reply{500, {}, {}});
             put_disk_session();
             restore();
         }},
        {"disk cookie stays",
         [&] {
             put_disk_session();
             // Failing cookie writes keep the disk cookie from being taken out.
             app->fail_cookie_writes(ks::shell::Error{"refused"});
             restore();
         }},
        {"nothing kept", [&] { restore(); }},
        {"kept not given",
         [&] {
             store->kept[cell.origin()] = "kept-1";
             cell.add_session("kept-1");
             // The cell accepts kept-1, but its cookie cannot be written into the window.
             app->fail_cookie_writes(ks::shell::Error{"refused"});
             restore();
         }},
    };
    // Starts the fixture before the scene so that the cell, the app and the store are set up.
    start();
    scenes.at(line.scene)();
    // For example, "WARN", "ks_desktop::kept" and the logout text give "WARN ks_desktop::kept: a
    // sign-in left on disk could not be ended at the organization\n".
    const std::string expected = std::string(line.level) + " " + line.target + ": " + line.text;
    // The count must be exactly 1, so a line written twice fails too. On failure the whole log is
    // printed.
    EXPECT_EQ(log_count(expected), 1u) << expected << "\n" << log();
}

INSTANTIATE_TEST_SUITE_P(
    SignIn, SignInLogLine,
    testing::Values(
        Line{"signed in already", "INFO", "ks_desktop::sign_in",
             "the window is signed in; a request for a sign-in is ignored\n"},
        Line{"start failed", "ERROR", "ks_desktop::sign_in",
             "the sign-in did not start err=the cell answered 200 OK\n"},
        Line{"replaced while it began", "INFO", "ks_desktop::sign_in",
             "an attempt replaced while it began is dropped id=1\n"},
        Line{"no browser", "ERROR", "ks_desktop::sign_in", "the system browser did not open err=no handler\n"},
        Line{"under way", "INFO", "ks_desktop::sign_in",
             "a sign-in is under way; another request for one is ignored\n"},
        Line{"completion failed", "WARN", "ks_desktop::sign_in",
             "a sign-in handed to the app did not complete err=the cell answered 400 Bad Request\n"},
        Line{"refusal not the cell's", "WARN", "ks_desktop::sign_in",
             "a refusal that is not the cell's came to the sign-in loopback\n"},
        Line{"refused", "INFO", "ks_desktop::sign_in", "the cell refused the sign-in code=not_a_member\n"},
        Line{"stale retry", "INFO", "ks_desktop::sign_in",
             "a retry of an attempt already replaced is ignored attempt=7\n"},
        Line{"stale cancel", "INFO", "ks_desktop", "a cancel of an attempt already replaced is ignored attempt=7\n"},
        Line{"loopback did not start", "ERROR", "ks_desktop::sign_in", "the sign-in loopback did not start err="},
        Line{"loopback stopped", "ERROR", "ks_desktop::sign_in", "the sign-in loopback stopped err="},
        Line{"logout refused", "WARN", "ks_desktop::kept",
             "a sign-in left on disk could not be ended at the organization\n"},
        Line{"disk cookie stays", "WARN", "ks_desktop::kept",
             "a sign-in the web view kept on disk could not be taken out\n"},
        Line{"nothing kept", "DEBUG", "ks_desktop::kept", "no sign-in kept for this organization origin="},
        Line{"kept not given", "WARN", "ks_desktop::kept", "the kept sign-in could not be given to the window\n"}),
    [](const testing::TestParamInfo<Line>& info) {
        std::string name;
        // Keeps only letters and digits, so the scene "signed in already" becomes the test name
        // "signedinalready".
        for (const char c : std::string(info.param.scene))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });
