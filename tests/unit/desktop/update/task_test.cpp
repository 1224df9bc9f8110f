// The update task: one cycle against a fake feed and download (what it logs and what it keeps),
// and the timing of the cycles in virtual time.
#include "update_support.hpp"

#include "fake_http_server.hpp"
#include "ks/desktop/update/updater.hpp"
#include "manual_clock.hpp"
#include "poll.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace update_test;
using namespace ks::desktop::update;
using ks::test::FakeHttpServer;
using ks::test::Reply;

// The condition is checked every 25 ms for up to 10 s of real time; the result is false if it
// never held.
bool eventually(const std::function<bool()>& condition) {
    return ks::test::poll_until(condition, std::chrono::seconds(10), std::chrono::milliseconds(25));
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Runs the io_context on a thread of its own until the object ends. However the test leaves it,
// a failed ASSERT's early return included, the context is stopped and the thread joined: a
// thread still joinable at its end would abort the whole test program.
class Runner {
public:
    // Members start in declaration order, so guard_ exists before the thread calls run(). Without
    // the guard, run() could return at once whenever no work was queued yet.
    explicit Runner(boost::asio::io_context& io) : io_(io), thread_([this] { io_.run(); }) {}
    ~Runner() {
        // Releasing the guard alone would wait for pending work, and stop() alone would leave it
        // unreleased; both are done before the join.
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

private:
    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
    std::thread thread_;
};

class UpdateCycle : public WithKeys {
protected:
    // The log is installed before the keys are made, once for the whole suite, so every test's
    // captured stderr uses the same filter and format.
    static void SetUpTestSuite() {
        install_log();
        WithKeys::SetUpTestSuite();
    }

    FakeHttpServer feed;
    const std::string package = "#!/bin/sh\necho the new version\n" + std::string(3000, '#');

    // With no endpoints given, the config points at the fake feed's /latest.json. The platform
    // matches the "linux-x86_64-run" key that announce() writes. The body cap of 64 KiB, i.e.
    // 65,536 bytes, is the figure in the over-the-cap refusal.
    TaskConfig config(std::vector<std::string> endpoints = {}) {
        TaskConfig c;
        if (endpoints.empty()) endpoints.push_back(feed.url("/latest.json"));
        for (const auto& e : endpoints) c.settings.endpoints.push_back(*ks::url::Url::parse(e));
        c.settings.pubkey = keys->pubkey();
        c.settings.require_signed_version = true;
        c.current_version = "0.1.0";
        c.package_name = "Kestrune";
        c.platform = {"linux", "x86_64", "run"};
        c.limits.download_max_body = 64 * 1024;
        return c;
    }

    void announce(const std::string& version, const std::string& url, const std::string& signature) {
        ks::json::Json doc{{"version", version},
                           {"platforms", {{"linux-x86_64-run", {{"url", url}, {"signature", signature}}}}}};
        // Each call replaces the feed's answer for /latest.json, so a loop can announce a new case
        // each turn.
        feed.on("GET", "/latest.json", {200, {{"Content-Type", "application/json"}}, doc.dump()});
    }

    // Runs one cycle; the lines it logged.
    std::vector<std::string> cycle(const std::shared_ptr<Pending>& pending, const TaskConfig& c) {
        // The cycle runs to its end on a private io_context while stderr is captured.
        return logged([&] { run_coroutine(run_cycle(pending, c)); });
    }
};

TEST_F(UpdateCycle, KeepsAVerifiedDownloadAndLogsEachStep) {
    auto pending = std::make_shared<Pending>();
    feed.on("GET", "/k.run", {200, {}, package});
    // The download answers through a redirect.
    feed.on("GET", "/moved.run", {302, {{"Location", "/k.run"}}, ""});
    announce("0.2.0", feed.url("/moved.run"), keys->sign(package, "timestamp:1\tversion:0.2.0"));
    const auto lines = cycle(pending, config());
    EXPECT_TRUE(contains(lines, "downloading an update version=0.2.0")) << testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "update downloaded and verified: it installs when the app quits version=0.2.0"));
    // An ASSERT is used because the following lines dereference the slot.
    ASSERT_TRUE(pending->slot);
    EXPECT_EQ(pending->slot->second, package);
    EXPECT_EQ(pending->slot->first.release.version, "0.2.0");
    EXPECT_EQ(pending->slot->first.package_name, "Kestrune");
    EXPECT_EQ(feed.requests("GET", "/k.run").back().header("Accept"), "application/octet-stream");

    // Once an update waits, a cycle asks nothing and logs nothing.
    feed.clear_requests();
    EXPECT_TRUE(cycle(pending, config()).empty());
    EXPECT_TRUE(feed.requests().empty());
}

TEST_F(UpdateCycle, RefusesWhatDoesNotVerifyOrDownload) {
    feed.on("GET", "/k.run", {200, {}, package});
    // One byte over the configured 65,536-byte cap.
    feed.on("GET", "/big.run", {200, {}, std::string(64 * 1024 + 1, 'x')});
    std::string tampered = package;
    // The header is 31 bytes, so byte 40 lies in the '#' filler and the length stays the same.
    tampered[40] = '!';
    feed.on("GET", "/tampered.run", {200, {}, tampered});
    struct Case {
        const char* name;
        std::string version;
        std::string path;
        std::string signature;
        std::string err;
    };
    const std::string good = keys->sign(package, "version:0.2.0");
    // Each err is matched as a substring of some logged line, not as a whole line.
    const std::vector<Case> cases = {
        {"404", "0.2.0", feed.url("/missing.run"), good, "`Download request failed with status: 404 Not Found`"},
        {"tampered bytes", "0.2.0", feed.url("/tampered.run"), good, "The signature verification failed"},
        {"another key", "0.2.0", feed.url("/k.run"), other->sign(package, "version:0.2.0"),
         "The signature was created with a different key than the one provided"},
        {"version mismatch", "0.3.0", feed.url("/k.run"), good,
         "The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0."},
        {"no signed version", "0.2.0", feed.url("/k.run"), keys->sign(package, "timestamp:1"),
         "which `requireSignedVersion` requires"},
        {"over the cap", "0.2.0", feed.url("/big.run"), good, "the response body is larger than 65536 bytes"},
        // Plain HTTP to a host beyond this machine is refused before any connection is made.
        {"plain http elsewhere", "0.2.0", "http://192.0.2.1/k.run", good, "uses plain HTTP beyond this machine"},
    };
    for (const auto& c : cases) {
        // A fresh Pending per case keeps one case's kept download from stopping the next case's
        // cycle.
        auto pending = std::make_shared<Pending>();
        announce(c.version, c.path, c.signature);
        const auto lines = cycle(pending, config());
        EXPECT_TRUE(contains(lines, "ks_desktop::update: the update was not taken version=" + c.version))
            << c.name << ": " << testing::PrintToString(lines);
        EXPECT_TRUE(contains(lines, c.err)) << c.name << ": " << testing::PrintToString(lines);
        EXPECT_FALSE(pending->slot) << c.name;
    }
}

TEST_F(UpdateCycle, LogsAFeedThatFailsOrHasNothingNew) {
    auto pending = std::make_shared<Pending>();
    feed.on("GET", "/latest.json", {500, {}, ""});
    auto lines = cycle(pending, config());
    EXPECT_TRUE(contains(lines, "ks_desktop::update: the update feed could not be read err="))
        << testing::PrintToString(lines);
    // A 204 from the feed means nothing new: exactly one line, the up-to-date notice.
    feed.on("GET", "/latest.json", {204, {}, ""});
    lines = cycle(pending, config());
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("ks_desktop::update: the app is up to date"), std::string::npos);
    auto broken = config();
    // With no endpoint the updater fails before any request is made.
    broken.settings.endpoints.clear();
    EXPECT_TRUE(contains(cycle(pending, broken), "ks_desktop::update: the updater could not start err="));
    EXPECT_FALSE(pending->slot);
}

// Whether any update could install is decided once, when the task starts: a program marked as
// the .run's whose installation cannot be replaced would otherwise download the offered .run at
// every start and refuse it at every quit. Every other program downloads what the feed offers.
TEST_F(UpdateCycle, TheStartDecidesNotToDownloadWhatCouldNeverInstall) {
    feed.on("GET", "/k.run", {200, {}, package});
    announce("0.2.0", feed.url("/k.run"), keys->sign(package, "version:0.2.0"));
    // Every installation below lives in this one folder, removed when the test ends.
    TempDir place;
    const fs::path writable = place.path / "writable";
    const RunningProgram installed = program_at("run", writable / "bin" / "kestrune");
    record_prefix(writable);
    // ~/.local/bin a link into a dotfiles folder: the program's own path shows the dotfiles folder.
    const fs::path local = place.path / "home" / ".local";
    fs::create_directories(local);
    fs::create_directories(place.path / "home" / "dotfiles" / "bin");
    fs::create_directory_symlink(place.path / "home" / "dotfiles" / "bin", local / "bin");
    const RunningProgram linked = program_at("run", place.path / "home" / "dotfiles" / "bin" / "kestrune");
    record_prefix(local);
    const fs::path elsewhere = place.path / "bin" / "kestrune";
    // No record_prefix call here, so the record file beside the program is missing.
    const RunningProgram unrecorded = program_at("run", elsewhere);
    const fs::path share_is_a_file = place.path / "share-is-a-file";
    const RunningProgram blocked = program_at("run", share_is_a_file / "bin" / "kestrune");
    record_prefix(share_is_a_file);
    // A plain file where the installer needs a share folder.
    write_file(share_is_a_file / "share", "");
    const fs::path open_to_all = place.path / "open-to-all";
    const RunningProgram exposed = program_at("run", open_to_all / "bin" / "kestrune");
    record_prefix(open_to_all);
    // Makes the bin folder writable by every user.
    fs::permissions(open_to_all / "bin", fs::perms::all);
    struct Case {
        const char* name;
        RunningProgram program;
        std::string refusal; // none: the update is downloaded
    };
    const std::vector<Case> cases = {
        {"a .run installation this user can replace", installed, ""},
        {"a .run installation whose bin folder is a link elsewhere", linked, ""},
        {"the system package", {"deb", "/usr/bin/kestrune"}, ""},
        {"a build", {"unknown", place.path / "build" / "kestrune"}, ""},
        {"a .run program without the record of its installation", unrecorded,
         "err=the running program `" + elsewhere.string() + "` was not installed there by a .run package: `" +
             (place.path / "bin" / ".kestrune.prefix").string() + "` does not exist"},
        {"a .run installation whose folders cannot be made", blocked,
         "err=the installation in " + share_is_a_file.string() +
             " cannot be replaced safely: " + (share_is_a_file / "share").string() +
             " is not a folder, where the installer needs one: move it away and install again"},
        {"a .run installation whose bin folder every user may write", exposed,
         "err=the installation in " + open_to_all.string() +
             " cannot be replaced safely: every user may write the folder " + (open_to_all / "bin").string() + ", of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed.clear_requests();
        auto pending = std::make_shared<Pending>();
        auto task_config = config();
        task_config.running = c.program;
        // Each case gets its own io_context and virtual clock, so no sleeper or task leaks into
        // the next case.
        boost::asio::io_context io;
        auto clock = std::make_shared<ks::test::ManualClock>();
        bool ended = false;
        const auto lines = logged([&] {
            // The task is queued before the Runner starts the thread. use_future reveals whether
            // the task ended on its own.
            auto task = boost::asio::co_spawn(io, check_updates(pending, task_config, clock), boost::asio::use_future);
            Runner runner(io);
            // The start is over either when the task sleeps, which is one sleeper, or when it has
            // returned.
            if (eventually([&] {
                    return clock->sleepers() == 1 ||
                           task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                })) {
                // No sleeper means the task ended at its start, which is what a refused program
                // does.
                ended = clock->sleepers() == 0;
                // Days pass: a task that goes on checks and downloads once.
                for (int day = 0; day < 3; ++day) {
                    clock->advance(std::chrono::seconds(86'400));
                    (void)eventually([&] {
                        std::lock_guard lock(pending->mutex);
                        return ended || (pending->slot && clock->sleepers() == 1);
                    });
                }
            }
        });
        const std::string refused = "WARN ks_desktop::update: updates are not downloaded: none could install over "
                                    "this program ";
        if (c.refusal.empty()) {
            EXPECT_FALSE(ended);
            // Three days passed, yet the download is asked for once: a pending update stops later
            // cycles.
            EXPECT_EQ(feed.count("GET", "/k.run"), 1u);
            EXPECT_TRUE(pending->slot);
            EXPECT_FALSE(contains(lines, refused)) << testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(ended);
            EXPECT_TRUE(feed.requests().empty());
            EXPECT_FALSE(pending->slot);
            // A refusing start logs only its one warning line and asks the feed nothing.
            ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
            EXPECT_NE(lines[0].find(refused + c.refusal), std::string::npos) << lines[0];
        }
    }
}

// A server that answers headers at once and then sends one byte at a time, slowly.
class DripServer {
public:
    DripServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Binding loopback port 0 makes the kernel pick a free port, read back by getsockname.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // One client is served. Its request is read once and the head promises 1,000 bytes. The
        // body then comes at one byte every 200 ms until stop_ is set or a send fails.
        thread_ = std::thread([this] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
            (void)!::write(client, head.data(), head.size());
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test program.
            while (!stop_ && ::send(client, "x", 1, MSG_NOSIGNAL) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(client);
        });
    }
    ~DripServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/k.run"; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(UpdateCycle, GivesUpOnADripFedDownload) {
    DripServer drip;
    auto pending = std::make_shared<Pending>();
    announce("0.2.0", drip.url(), keys->sign(package, "version:0.2.0"));
    auto c = config();
    // One byte every 200 ms stays far under the limit of 100 set here for 1 s, so the download
    // gives up long before 1,000 bytes arrive.
    c.limits.low_speed_limit = 100;
    c.limits.low_speed_time = std::chrono::seconds(1);
    const auto lines = cycle(pending, c);
    EXPECT_TRUE(contains(lines, "the update was not taken version=0.2.0")) << testing::PrintToString(lines);
    // "imeout" matches both "Timeout" and "timeout".
    EXPECT_TRUE(contains(lines, "imeout") || contains(lines, "too slow")) << testing::PrintToString(lines);
    EXPECT_FALSE(pending->slot);
}

// The cycles in virtual time: the first 10 s after the start, each next one 86,400 s after the
// previous one ended.
TEST_F(UpdateCycle, WaitsTenSecondsThenADayAfterEachCycleEnds) {
    boost::asio::io_context io;
    auto clock = std::make_shared<ks::test::ManualClock>();
    std::promise<void> release_first;
    auto first = release_first.get_future().share();
    std::atomic<int> answered{0};
    // The first request blocks until the test releases it, for up to 20 s, so virtual time can
    // pass while a cycle runs.
    feed.on("GET", "/latest.json", [&, first](const ks::http::Request&) {
        // The first cycle lasts until the test lets it end.
        if (answered++ == 0) first.wait_for(std::chrono::seconds(20));
        return Reply{204, {}, ""};
    });
    auto pending = std::make_shared<Pending>();
    boost::asio::co_spawn(io, check_updates(pending, config(), clock), boost::asio::detached);
    Runner runner(io);
    const auto requests = [&] { return feed.count("GET", "/latest.json"); };

    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    // At 9,999 ms the task still sleeps and has asked nothing; the next 1 ms reaches the 10 s
    // mark.
    clock->advance(std::chrono::milliseconds(9'999));
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(requests(), 0u);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return requests() == 1; }));
    // The cycle takes 1,000 s of virtual time.
    clock->advance(std::chrono::seconds(1'000));
    release_first.set_value();
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    // Counted from the cycle's end, 86,399 s leaves the task asleep; one more second wakes it.
    clock->advance(std::chrono::seconds(86'399));
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(requests(), 1u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return requests() == 2 && clock->sleepers() == 1; }));

    // Once an update is pending no cycle asks the feed again.
    {
        // The lock is taken because the task reads the slot on the Runner's thread.
        std::lock_guard lock(pending->mutex);
        pending->slot.emplace(Update{}, "bytes");
    }
    for (int day = 0; day < 3; ++day) {
        // Each day the task wakes and goes back to sleep without asking the feed.
        clock->advance(std::chrono::seconds(86'400));
        ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    }
    EXPECT_EQ(requests(), 2u);
}

} // namespace
