// Connecting to an organization with the real binary, as a person would: type the address,
// press Enter, use the organization's page; links to other sites go to the BROWSER program
// and the organization's /auth/login never loads in the window.
#include "artefacts.hpp"
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ks::test::click;
using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::page_finished;
namespace fs = std::filesystem;
using ks::test::read_file;
using namespace std::chrono_literals;

fs::path artefacts() {
    return ks::test::artefacts_dir(KS_BUILD_DIR);
}

// Keeps a picture of the whole screen under this name.
void screenshot(const std::string& name) {
    ks::test::screenshot(artefacts() / name);
}

// The X id of the visible main window ("Kestrune"), empty when none.
std::string main_window(const DesktopProcess& run) {
    const auto windows = run.windows("Kestrune");
    return windows.empty() ? std::string() : windows.front();
}

// Types into the focused field and presses Enter.
void type_and_enter(const std::string& window, const std::string& text) {
    ks::test::activate(window);
    ks::test::type_text(text, 40);
    ks::test::press("Return");
}

// The organization's page: large blocks stacked from the top, easy to hit. The foreign pages
// are on a second live server: another port, and "localhost" against "127.0.0.1". Hidden
// frames ask for a mail link on their own each time the page loads (one as a new window).
std::string organization_page(const std::string& elsewhere_localhost, const std::string& elsewhere) {
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Cell</title>
<style>body{margin:0;font:28px sans-serif} .b{display:block;box-sizing:border-box;width:100%;height:110px;
line-height:110px;padding:0 0 0 40px;margin:0;border:0;text-align:left;font:inherit;color:#000}
#away{background:#ddddee} #script{background:#ddeedd} #form button{background:#eedddd}
#redirect{background:#eeeedd} #login{background:#ddeeee} #mail{background:#eeddee}
iframe{display:none}</style></head>
<body><a class="b" id="away" href=")" +
           elsewhere_localhost + R"(/page?x=1">Another site</a>
<div class="b" id="script">Sent by a script</div>
<form id="form" action=")" +
           elsewhere_localhost + R"(/submitted"><input type="hidden" name="q" value="1">
<button class="b" type="submit">A form</button></form>
<a class="b" id="redirect" href="/go-elsewhere">Moved away</a>
<a class="b" id="login" href="/auth/login?returnTo=%2Fprojects">Sign in</a>
<a class="b" id="mail" href="mailto:person@cell.example">Mail</a>
<iframe src="mailto:frame@cell.example"></iframe>
<iframe srcdoc="<script>window.open('mailto:popup@cell.example')</script>"></iframe>
<script>document.getElementById('script').addEventListener('click',
  () => { location.href = ')" +
           elsewhere + R"(/scripted'; });
document.getElementById('login').addEventListener('click',
  () => fetch('/clicked', {keepalive: true}));</script></body></html>)";
}

// The vertical middle of the n-th block of the organization's page.
int block(int n) {
    return 55 + 110 * n;
}

class GuiConnect : public ::testing::Test {
protected:
    void SetUp() override {
        elsewhere_localhost = "http://localhost:" + std::to_string(elsewhere.port());
        cell.on("GET", "/auth/providers", ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"});
        cell.on("GET", "/",
                ks::test::Reply{200,
                                {{"Content-Type", "text/html; charset=utf-8"}},
                                organization_page(elsewhere_localhost, elsewhere.base_url())});
        cell.on("GET", "/go-elsewhere", ks::test::Reply{302, {{"Location", elsewhere.url("/redirected")}}, ""});
        cell.on("GET", "/auth/login", ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<p>login</p>"});
        cell.on("GET", "/clicked", ks::test::Reply{204, {}, ""});
        for (const char* path : {"/page", "/scripted", "/submitted", "/redirected"})
            elsewhere.on("GET", path, ks::test::Reply{200, {{"Content-Type", "text/html"}}, "<p>elsewhere</p>"});
        origin = cell.base_url() + "/";
    }

    // Starts the binary and waits until the connect view shows in the active window.
    std::string start_on_connect_view() {
        run.start({{"BROWSER", browser.program().string()}});
        EXPECT_TRUE(run.wait_for_log(page_finished("kestrune://app/index.html"))) << run.log();
        std::string window;
        (void)eventually([&] { return !(window = main_window(run)).empty(); }); // an empty name is handled below
        if (!window.empty()) {
            ks::test::focus(window);
            EXPECT_TRUE(eventually([&] { return ks::test::focused_window() == window; }, 5s));
        }
        return window;
    }

    std::string recorded() const { return browser.text(); }
    bool browser_got(const std::string& url) const { return recorded().find(url + "\n") != std::string::npos; }

    ks::test::FakeHttpServer cell;
    ks::test::FakeHttpServer elsewhere;
    std::string elsewhere_localhost;
    DesktopProcess run{KS_BINARY};
    std::string origin;
    ks::test::RecordingBrowser browser{run.home()};
};

TEST_F(GuiConnect, TypedAddressShowsTheOrganizationAndKeepsTheWindowThere) {
    const auto window = start_on_connect_view();
    ASSERT_FALSE(window.empty()) << run.log();
    type_and_enter(window, cell.base_url());

    // The organization's page in the main window, and the address remembered.
    ASSERT_TRUE(run.wait_for_log(page_finished(origin))) << run.log();
    EXPECT_EQ(cell.count("GET", "/auth/providers"), 1u);
    EXPECT_EQ(read_file(run.data_dir() / "settings.json"), "{\n  \"origin\": \"" + origin + "\"\n}");
    const auto painted = artefacts() / "gui-connect-organization.png";
    EXPECT_TRUE(eventually([&] {
        ks::test::screenshot(painted);
        return ks::test::pixels_of(painted, "#ddeedd", 1) > 100000; // the script block
    })) << "the organization's page was not painted";

    // Pages of another site, started by a click on a link, by a script and by a form: the
    // BROWSER program gets each one's own address and the window goes back to the
    // organization every time.
    const std::vector<std::pair<int, std::string>> foreign = {
        {block(0), elsewhere_localhost + "/page?x=1"},
        {block(1), elsewhere.url("/scripted")},
        {block(2), elsewhere_localhost + "/submitted?q=1"},
        // A page of the organization that the server redirects to another site is caught the
        // same way when the other site starts loading.
        {block(3), elsewhere.url("/redirected")},
    };
    for (const auto& [y, url] : foreign) {
        const auto shown = run.log_count(page_finished(origin));
        click(window, 300, y);
        EXPECT_TRUE(eventually([&] { return browser_got(url); })) << url << "\n" << recorded() << run.log();
        EXPECT_TRUE(eventually([&] { return run.log_count(page_finished(origin)) > shown; })) << url << run.log();
    }
    EXPECT_EQ(cell.count("GET", "/go-elsewhere"), 1u);
    // Never the organization's own address, which the window showed when each load began.
    EXPECT_FALSE(browser_got(origin)) << recorded();
    screenshot("gui-connect-after-foreign-pages.png");

    // A mail link the person clicks goes to the system; the page's hidden frame, which asked
    // for one at every load, never reached it.
    click(window, 300, block(5));
    EXPECT_TRUE(eventually([&] { return browser_got("mailto:person@cell.example"); })) << recorded() << run.log();
    EXPECT_EQ(recorded().find("frame@cell.example"), std::string::npos) << recorded();
    EXPECT_EQ(recorded().find("popup@cell.example"), std::string::npos) << recorded();

    // The organization's sign-in page is refused by the window: the app asks the cell for a
    // sign-in bound to its loopback instead (this cell starts none, so the failed view shows).
    click(window, 300, block(4));
    ASSERT_TRUE(eventually([&] { return cell.count("GET", "/clicked") == 1; })) << "the click missed the link";
    ASSERT_TRUE(run.wait_for_log("the sign-in did not start")) << run.log();
    const auto starts = cell.requests("GET", "/auth/login");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].query.find("returnTo=%2Fprojects&loopback="), std::string::npos) << starts[0].query;
    EXPECT_EQ(run.log().find(page_finished(cell.url("/auth/login"))), std::string::npos);
    EXPECT_EQ(recorded().find("/auth/login"), std::string::npos);
    screenshot("gui-connect-after-login-link.png");
}

// A TCP listener on this computer's first address that is not a loopback one; it counts the
// connections it accepts and closes them.
class OutsideListener {
public:
    OutsideListener() {
        ifaddrs* all = nullptr;
        if (::getifaddrs(&all) != 0) return;
        for (ifaddrs* a = all; a && host_.empty(); a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
            sockaddr_in address = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            address.sin_port = 0;
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t length = sizeof address;
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                if (fd_ >= 0) ::close(fd_);
                fd_ = -1;
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            host_ = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
        }
        ::freeifaddrs(all);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~OutsideListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // "address:port", empty when this computer has no such address.
    const std::string& host() const { return host_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    std::string host_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST_F(GuiConnect, RefusedAddressShowsItsErrorLine) {
    // A live server that plain http may not be used for: it is not on a loopback address.
    OutsideListener server;
    if (server.host().empty()) GTEST_SKIP() << "this computer has no address besides loopback";
    const auto window = start_on_connect_view();
    ASSERT_FALSE(window.empty()) << run.log();
    const auto before = artefacts() / "gui-connect-refused-before.png";
    ks::test::screenshot(before);

    type_and_enter(window, "http://" + server.host());
    // The error line is drawn in the page's error colour (light or dark scheme).
    const auto after = artefacts() / "gui-connect-refused.png";
    // Pixels near the colour of the error line's text, light or dark scheme.
    const auto pixels_of = [](const fs::path& picture, const std::string& colour) {
        return ks::test::pixels_of(picture, colour, 12);
    };
    const long light_before = pixels_of(before, "#b42318");
    const long dark_before = pixels_of(before, "#f97066");
    EXPECT_TRUE(eventually([&] {
        ks::test::screenshot(after);
        return std::max(pixels_of(after, "#b42318") - light_before, pixels_of(after, "#f97066") - dark_before) > 50;
    })) << "no error line on the screen";

    // The error line is the refusal's: the host was never asked, so no "no answer" either;
    // nothing saved, and the window stayed on the connect view.
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(run.log().find("no answer"), std::string::npos) << run.log();
    EXPECT_FALSE(fs::exists(run.data_dir() / "settings.json"));
    EXPECT_EQ(run.log().find("page load url=http"), std::string::npos) << run.log();
}

} // namespace
