// Slow, stalled and hostile clients against the two servers of the app, the local API and the
// sign-in loopback, over real sockets. Loads that would cost the test process its own
// descriptors run in a child: this program started again with KS_HOSTILE_LOAD set.
#include "manual_clock.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/http_server.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/local/api.hpp>
#include <ks/local/service.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t two_mib = 2 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Raw sockets

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes or `bound` passes; true when it closed (what it sent first, an
// answer, is dropped).
bool closed_within(int fd, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const auto n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return true;
    }
}

// Sends a request on a new connection and reads the answer's head; the status, or none when
// the connection failed or no head came within `bound`.
std::optional<unsigned> status_within(std::uint16_t port, const std::string& request, Clock::duration bound,
                                      std::string* body = nullptr, int* keep = nullptr) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    if (!send_all(fd, request)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto deadline = Clock::now() + bound;
    std::string got;
    std::optional<unsigned> status;
    std::size_t want = std::string::npos;
    for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos && !status) {
            status = static_cast<unsigned>(std::stoul(got.substr(9, 3)));
            const auto at = got.find("Content-Length: ");
            want = head_end + 4 + (at < head_end ? std::stoul(got.substr(at + 16)) : 0);
        }
        if (status && got.size() >= want) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[8192];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (status && body) *body = got.substr(got.find("\r\n\r\n") + 4);
    if (keep && status)
        *keep = fd;
    else
        ::close(fd);
    return status;
}

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The growth of resident memory since `before` once it stopped growing (no MiB more for 2 s:
// the servers may still be reading what the load sent) or reached `limit`, at most 30 s on.
std::size_t growth_settled(std::size_t before, std::size_t limit) {
    const auto deadline = Clock::now() + 30s;
    std::size_t grown = 0, settled = 0;
    auto still_since = Clock::now();
    while (Clock::now() < deadline && grown < limit && Clock::now() - still_since < 2s) {
        std::this_thread::sleep_for(100ms);
        const auto now = resident_bytes();
        grown = std::max(grown, now - std::min(now, before));
        if (grown > settled + 1024 * 1024) {
            settled = grown;
            still_since = Clock::now();
        }
    }
    return grown;
}

// ---------------------------------------------------------------------------------------------
// The load child

std::string half_head(std::uint16_t port) {
    return "GET /v1/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
}

std::string stalled_body_head(std::uint16_t port) {
    return "POST /v1/model-credential HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(two_mib) + "\r\n\r\n";
}

// Opens the connections the spec asks for ("half:PORT:N body:PORT:N ..."), each sending half a
// head or a 2 MiB body but its last byte, says "ready" and holds them until its input ends.
[[noreturn]] void run_load(const char* spec) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    const std::string body(two_mib - 1, ' ');
    std::istringstream words(spec);
    for (std::string word; words >> word;) {
        const auto a = word.find(':'), b = word.rfind(':');
        const std::string kind = word.substr(0, a);
        const auto port = static_cast<std::uint16_t>(std::stoul(word.substr(a + 1, b - a - 1)));
        const auto count = std::stoul(word.substr(b + 1));
        for (unsigned long i = 0; i < count; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) continue;
            held.push_back(fd);
            if (kind == "half")
                send_all(fd, half_head(port));
            else if (send_all(fd, stalled_body_head(port)))
                send_all(fd, body); // may be closed on it
        }
    }
    (void)!::write(1, "ready\n", 6);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
}

[[maybe_unused]] const bool load_child = [] {
    if (const char* spec = std::getenv("KS_HOSTILE_LOAD")) run_load(spec);
    return false;
}();

// A running load child; ends it when dropped.
class Load {
public:
    explicit Load(const std::string& spec) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text{"KS_HOSTILE_LOAD=" + spec};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&pid_, self, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~Load() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // True once the child holds all its connections.
    bool ready_within(Clock::duration bound) {
        pollfd p{from_child_, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
        if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
        char line[16] = {};
        return ::read(from_child_, line, sizeof line - 1) > 0 && std::string_view(line).starts_with("ready");
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The servers

class NoSession final : public ks::local::SessionSource {
public:
    boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url&) override { co_return std::nullopt; }
};

struct Servers {
    Servers() {
        dir = std::filesystem::temp_directory_path() / ("ks-hostile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        runtime.start();
        auto client = ks::http::Client::create({.user_agent = "Kestrune/0.1.0"}).value();
        service = ks::local::open_service(client, std::make_shared<NoSession>(), dir / "folders.json",
                                          std::make_shared<ks::test::ManualClock>());
        auto endpoint = ks::local::api::start_api(service, runtime.executor()).value();
        api = endpoint.url.port().value();
        token = endpoint.token;
        auto bound = ks::http::bind_loopback().value();
        loopback = bound.port();
        ks::async::spawn(runtime.executor(),
                         ks::desktop::sign_in::serve_loopback(
                             std::move(bound), ks::desktop::sign_in::loopback_router({nullptr, loopback})),
                         "loopback");
    }
    ~Servers() {
        runtime.stop();
        runtime.join();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string api_request(std::string_view method, std::string_view path, std::string_view body,
                            bool token_too) const {
        std::string r = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api) + "\r\nConnection: close\r\n";
        if (token_too) r += "Authorization: Bearer " + token + "\r\n";
        if (method == "POST")
            r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + std::string(body);
    }
    std::string loopback_request() const {
        return "GET /auth/complete?code=a&attempt=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(loopback) +
               "\r\nConnection: close\r\n\r\n";
    }

    // Both servers answer a fresh request within `bound`; a client whose connection was lost
    // tries again, as any client would.
    void both_answer(Clock::duration bound) const {
        const auto deadline = Clock::now() + bound;
        auto answer = [&](std::uint16_t port, const std::string& request) {
            std::optional<unsigned> status;
            while (!status && Clock::now() < deadline) {
                status = status_within(port, request, deadline - Clock::now());
                if (!status) std::this_thread::sleep_for(50ms);
            }
            return status;
        };
        EXPECT_EQ(answer(api, api_request("GET", "/v1/folders", "", true)), 200u) << "the local API";
        EXPECT_EQ(answer(loopback, loopback_request()), 409u) << "the sign-in loopback";
    }

    std::filesystem::path dir;
    ks::async::Runtime runtime{2};
    std::shared_ptr<ks::local::Service> service;
    std::uint16_t api = 0;
    std::uint16_t loopback = 0;
    std::string token;
};

std::string nested(std::size_t depth, bool objects) {
    std::string text;
    text.reserve(depth * 6);
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

// Lowers the descriptor limit of this process for a while.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// ---------------------------------------------------------------------------------------------
// The table

struct Case {
    std::string name;
    std::function<void()> run;
};

// Both servers, one connection each of a kind; every one must be closed by the server.
void each_closes(const std::function<int(const Servers&, std::uint16_t)>& open_one, Clock::duration bound) {
    Servers servers;
    std::vector<std::pair<std::string, int>> fds;
    for (auto [name, port] : {std::pair{"local API", servers.api}, std::pair{"sign-in loopback", servers.loopback}})
        fds.emplace_back(name, open_one(servers, port));
    for (auto& [name, fd] : fds) {
        ASSERT_GE(fd, 0) << name;
        EXPECT_TRUE(closed_within(fd, bound)) << name << ": the connection is still open";
        ::close(fd);
    }
}

const Case cases[] = {
    {"HalfAHeadIsClosed",
     [] {
         each_closes(
             [](const Servers&, std::uint16_t port) {
                 int fd = connect_to(port);
                 send_all(fd, half_head(port));
                 return fd;
             },
             30s);
     }},
    {"AStalledBodyIsClosed",
     [] {
         each_closes(
             [](const Servers&, std::uint16_t port) {
                 int fd = connect_to(port);
                 send_all(fd, stalled_body_head(port) + "{\"session\":");
                 return fd;
             },
             40s);
     }},
    {"AnIdleKeptConnectionIsClosed",
     [] {
         each_closes(
             [](const Servers& s, std::uint16_t port) {
                 std::string request =
                     port == s.api ? s.api_request("GET", "/v1/folders", "", true) : s.loopback_request();
                 request.erase(request.find("Connection: close\r\n"), 19);
                 int fd = -1;
                 // Answered, and kept open for the next request.
                 EXPECT_TRUE(status_within(port, request, 10s, nullptr, &fd).has_value());
                 return fd;
             },
             30s);
     }},
    {"HalfHeadsBeyondTheDescriptorLimit",
     [] {
         // The app at 512 descriptors; 2 x 400 clients each holding half a head.
         DescriptorLimit limit(512);
         Servers servers;
         Load load("half:" + std::to_string(servers.api) + ":400 half:" + std::to_string(servers.loopback) + ":400");
         ASSERT_TRUE(load.ready_within(30s));
         servers.both_answer(20s);
     }},
    {"StalledBodiesHoldBoundedMemory",
     [] {
         Servers servers;
         servers.both_answer(10s);
         const auto before = resident_bytes();
         // 2 x 80 bodies of 2 MiB but the last byte: 320 MiB if each were kept.
         Load load("body:" + std::to_string(servers.api) + ":80 body:" + std::to_string(servers.loopback) + ":80");
         ASSERT_TRUE(load.ready_within(60s));
         servers.both_answer(20s);
         const auto grown = growth_settled(before, 160u * 1024 * 1024);
         std::printf("resident memory grew by %.1f MiB\n", grown / 1048576.0);
         EXPECT_LT(grown, 160u * 1024 * 1024);
     }},
    {"DeepJsonIsUnreadableBeforeAndAfterTheCallerCheck",
     [] {
         Servers servers;
         struct Row {
             std::string path;
             std::string body;
             bool token;
             unsigned status;
         };
         const Row rows[] = {
             // 100,000 nested arrays: a recursive writer or reader would overflow its stack.
             {"/v1/chrome/send", nested(100'000, false), true, 400},
             {"/v1/chrome/send", nested(100'000, true), false, 400},
             {"/v1/model-credential", nested(100'000, false), false, 400},
             {"/v1/model-credential", nested(129, true), true, 400},
             // As deep as it may be: read, and answered for what it is.
             {"/v1/model-credential", nested(128, true), true, 422},
         };
         for (const auto& row : rows) {
             SCOPED_TRACE(row.path + " depth " +
                          std::to_string(std::count(row.body.begin(), row.body.end(), '}') +
                                         std::count(row.body.begin(), row.body.end(), ']')));
             std::string body;
             const auto status =
                 status_within(servers.api, servers.api_request("POST", row.path, row.body, row.token), 20s, &body);
             ASSERT_TRUE(status.has_value()) << "no answer";
             EXPECT_EQ(*status, row.status) << body;
             if (row.status == 400) {
                 EXPECT_EQ(body, "the request body is not valid JSON");
             }
         }
         servers.both_answer(10s);
     }},
};

class HostileClients : public testing::TestWithParam<Case> {};

TEST_P(HostileClients, BothServersHold) {
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClients, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The full load on an app at 1,024 descriptors: 1,400 clients holding half a head across both
// servers and 150 stalled 2 MiB bodies. Both servers must answer within 20 s of the load's start,
// with resident memory grown by less than 300 MiB. Too slow for every run: run it with
// --gtest_also_run_disabled_tests --gtest_filter='*FullLoad*'.
TEST(HostileClientsFullLoad, DISABLED_BothServersAnswerAndMemoryStaysBounded) {
    DescriptorLimit limit(1024);
    Servers servers;
    servers.both_answer(10s);
    const auto before = resident_bytes();
    const auto start = Clock::now();
    const std::string api = std::to_string(servers.api), loopback = std::to_string(servers.loopback);
    Load load("half:" + api + ":700 half:" + loopback + ":700 body:" + api + ":75 body:" + loopback + ":75");
    // The servers must answer while the load is still arriving, too.
    servers.both_answer(20s - (Clock::now() - start));
    const auto first_answers = Clock::now();
    ASSERT_TRUE(load.ready_within(120s));
    const auto held = Clock::now();
    servers.both_answer(20s);
    const auto answered = Clock::now();
    const auto grown = growth_settled(before, 300u * 1024 * 1024);
    const auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    std::printf("both servers answered %.1f s after the load's start; the load was held at %.1f s and both "
                "answered again at %.1f s; resident memory grew by %.1f MiB\n",
                seconds(first_answers), seconds(held), seconds(answered), grown / 1048576.0);
    EXPECT_LT(grown, 300u * 1024 * 1024);
}

} // namespace
