#include "ks/base/async.hpp"
#include "ks/base/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ks::http::Request;
using ks::http::Response;
using ks::http::Router;
using ks::http::Server;

namespace {

// One raw HTTP exchange at a time over a plain socket, so that the test sees the bytes.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    struct Answer {
        unsigned status = 0;
        std::string head; // status line and headers
        std::string body;
        bool closed = false; // the server closed the connection after it
    };

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Reads one response; `head_request` when it answers a HEAD (no body follows).
    Answer read(bool head_request = false) {
        Answer a;
        boost::system::error_code ec;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(ec)) {
                a.closed = true;
                return a;
            }
        }
        a.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        a.status = static_cast<unsigned>(std::stoul(a.head.substr(9, 3)));
        std::size_t length = 0;
        if (auto v = value("content-length", a.head)) length = std::stoul(*v);
        if (!head_request) {
            while (buffer_.size() < length)
                if (!fill(ec)) break;
            a.body = buffer_.substr(0, length);
            buffer_.erase(0, std::min(length, buffer_.size()));
        }
        if (auto c = value("connection", a.head); c && *c == "close") {
            a.closed = !fill(ec);
        }
        return a;
    }

    Answer exchange(const std::string& request, bool head_request = false) {
        send(request);
        return read(head_request);
    }

    // True when the server closes the connection within `bound` (what it sends first is kept).
    bool closed_within(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            boost::system::error_code ec;
            if (!fill(ec)) return true;
        }
    }

    static std::optional<std::string> value(std::string name, const std::string& head) {
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return std::nullopt;
        auto start = at + 2 + name.size() + 1;
        auto stop = head.find("\r\n", start);
        std::string v = head.substr(start, stop - start);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }

private:
    bool fill(boost::system::error_code& ec) {
        char chunk[65536];
        auto n = socket_.read_some(asio::buffer(chunk), ec);
        buffer_.append(chunk, n);
        return !ec;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
};

std::string get(std::string_view path, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string post(std::string_view path, std::optional<std::string_view> content_type, std::string_view body,
                 std::string_view extra = "") {
    std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (content_type) r += "Content-Type: " + std::string(*content_type) + "\r\n";
    r += std::string(extra);
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return r;
}

struct Shape {
    std::string name;
};
void from_json(const nlohmann::json& j, Shape& s) {
    j.at("name").get_to(s.name);
}

// The body as json_body reads it, then as a Shape: a value of another shape is answered 422.
ks::Result<Shape, Response> shape_body(const Request& request) {
    auto parsed = ks::http::json_body(request);
    if (!parsed) return parsed.error();
    try {
        return ks::Result<Shape, Response>(boost::system::in_place_value, parsed->get<Shape>());
    } catch (const nlohmann::json::exception& e) {
        return Response::text(422, std::string("the JSON body is not of the expected shape: ") + e.what());
    }
}

// Far more than a socket's buffers take at once, and no two stretches of it alike.
std::string large_body() {
    std::string body;
    for (int i = 0; body.size() < 8u * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    return body;
}

// A runtime with a server on it; the routes answer what the tests look at.
struct ServerFixture : ::testing::Test {
    ks::async::Runtime rt{2};
    std::shared_ptr<Server> server;

    void SetUp() override {
        Router router;
        router.route("GET", "/auth/complete", [](Request req) -> asio::awaitable<Response> {
            co_return Response{200,
                               {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                               "<p>" + req.query + "</p>"};
        });
        router.route("POST", "/v1/model-credential", [](Request req) -> asio::awaitable<Response> {
            auto shape = shape_body(req);
            if (!shape) co_return shape.error();
            co_return Response::json(200, {{"name", shape->name}});
        });
        router.route("GET", "/v1/chrome/events", [](Request) -> asio::awaitable<Response> {
            co_return Response{200, {}, "events"};
        });
        router.route("POST", "/v1/chrome/events", [](Request) -> asio::awaitable<Response> {
            co_return Response{204, {}, ""};
        });
        router.route("GET", "/see-other", [](Request) -> asio::awaitable<Response> {
            co_return Response{303, {{"Location", "https://cell.example/sign-in?x=1"}}, ""};
        });
        router.route("GET", "/throws", [](Request) -> asio::awaitable<Response> {
            throw std::runtime_error("handler bug");
            co_return Response{};
        });
        router.route("GET", "/large", [](Request) -> asio::awaitable<Response> {
            co_return Response{200, {}, large_body()};
        });
        router.route("GET", "/shared", [](Request) -> asio::awaitable<Response> {
            static const auto shared = std::make_shared<const std::string>(large_body());
            Response r{200, {}, "not sent"};
            r.shared_body = shared;
            co_return r;
        });
        auto s = Server::bind(rt.executor(), std::move(router));
        ASSERT_TRUE(s.has_value()) << s.error().message();
        server = *s;
        server->start();
        rt.start();
    }
    void TearDown() override {
        if (server) server->stop();
    }
};

} // namespace

TEST_F(ServerFixture, AnswersUnknownPathsAndWrongMethodsByItself) {
    RawConnection c(server->port());
    auto missing = c.exchange(get("/nope"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(RawConnection::value("content-length", missing.head), "0");

    auto wrong = c.exchange(post("/auth/complete", "application/json", "{}"));
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(RawConnection::value("allow", wrong.head), "GET, HEAD");
    EXPECT_EQ(wrong.body, "");

    auto wrong2 = c.exchange(get("/v1/model-credential"));
    EXPECT_EQ(wrong2.status, 405u);
    EXPECT_EQ(RawConnection::value("allow", wrong2.head), "POST");

    auto both = c.exchange(get("/v1/chrome/events", "DELETE"));
    EXPECT_EQ(RawConnection::value("allow", both.head), "GET, HEAD, POST");

    // HEAD on a GET route: the same status and headers, the GET's length, no body.
    auto head = c.exchange(get("/auth/complete?code=abc", "HEAD"), /*head_request=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(RawConnection::value("content-length", head.head), "15");
    EXPECT_EQ(RawConnection::value("cache-control", head.head), "no-store");
    auto after = c.exchange(get("/auth/complete?code=abc"));
    EXPECT_EQ(after.body, "<p>code=abc</p>");
    EXPECT_EQ(RawConnection::value("content-type", after.head), "text/html; charset=utf-8");
    EXPECT_TRUE(RawConnection::value("date", after.head).has_value());

    auto redirect = c.exchange(get("/see-other"));
    EXPECT_EQ(redirect.status, 303u);
    EXPECT_EQ(RawConnection::value("location", redirect.head), "https://cell.example/sign-in?x=1");

    auto bug = c.exchange(get("/throws"));
    EXPECT_EQ(bug.status, 500u);
}

// Whatever a handler throws, not only a standard exception, is answered 500 and the connection
// goes on; whatever fails while answering closes that connection and takes it off the books, so
// that a server full to its cap takes the next client.
TEST(HttpServer, SurvivesAnythingThrownWhileAnswering) {
    struct NotAStandardException {};
    ks::async::Runtime rt(1);
    Router router;
    router.route("GET", "/throws", [](Request) -> asio::awaitable<Response> {
        throw NotAStandardException{};
        co_return Response{};
    });
    // No body may follow a 204: writing this answer fails.
    router.route("GET", "/unwritable", [](Request) -> asio::awaitable<Response> {
        co_return Response{204, {}, "a body"};
    });
    router.route("GET", "/ok", [](Request) -> asio::awaitable<Response> { co_return Response{200, {}, "ok"}; });
    auto server = Server::bind(rt.executor(), std::move(router), {.max_connections = 1});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    (*server)->start();
    rt.start();

    RawConnection first((*server)->port());
    EXPECT_EQ(first.exchange(get("/throws")).status, 500u);
    EXPECT_EQ(first.exchange(get("/ok")).body, "ok");
    EXPECT_TRUE(first.exchange(get("/unwritable")).closed);

    RawConnection next((*server)->port());
    EXPECT_EQ(next.exchange(get("/ok")).body, "ok");
    (*server)->stop();
}

// The JSON rejections come in this order: size 413, media type 415, syntax 400, shape 422.
TEST_F(ServerFixture, RefusesJsonBodiesInOrder) {
    const std::string at_limit_but_bad(ks::http::default_body_limit, ' ');
    struct Case {
        const char* what;
        std::optional<std::string_view> content_type;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {"no content type, not JSON", std::nullopt, "{", 415},
        {"text type, valid JSON", "text/plain", "{\"name\":\"a\"}", 415},
        {"json type, not JSON", "application/json", "{", 400},
        {"json type, trailing text", "application/json; charset=utf-8", "{\"name\":\"a\"} x", 400},
        {"json type, blank body at the limit", "application/json", at_limit_but_bad, 400},
        {"json type, wrong shape", "application/json", "{\"name\":1}", 422},
        {"json type, missing member", "application/json", "[]", 422},
        {"json type, right shape", "application/json", "{\"name\":\"a\"}", 200},
        {"json suffix type, right shape", "Application/Vnd.Thing+JSON", "{\"name\":\"b\"}", 200},
    };
    for (const auto& c : cases) {
        RawConnection conn(server->port());
        auto a = conn.exchange(post("/v1/model-credential", c.content_type, c.body));
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(RawConnection::value("content-type", a.head), "text/plain; charset=utf-8") << c.what;
        }
    }
}

// The limit is enforced while reading, before the media type is looked at: an announced length
// over it is refused at once, and so is a chunked body that grows past it.
TEST_F(ServerFixture, RefusesAnOversizedBodyWhileReadingIt) {
    {
        RawConnection c(server->port());
        c.send("POST /v1/model-credential HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
               "Content-Length: 2097153\r\n\r\n{");
        auto a = c.read();
        EXPECT_EQ(a.status, 413u);
        EXPECT_TRUE(a.closed);
    }
    {
        RawConnection c(server->port());
        std::string chunk(1024 * 1024, ' ');
        std::string req = "POST /v1/model-credential HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 3; ++i) req += "100000\r\n" + chunk + "\r\n";
        req += "0\r\n\r\n";
        c.send(req);
        auto a = c.read();
        EXPECT_EQ(a.status, 413u);
    }
}

TEST_F(ServerFixture, KeepsTheConnectionAliveBetweenRequests) {
    RawConnection c(server->port());
    // Two requests written at once (pipelined) and a third later, on one connection.
    c.send(get("/auth/complete?n=1") + get("/auth/complete?n=2"));
    auto first = c.read();
    auto second = c.read();
    auto third = c.exchange(post("/v1/model-credential", "application/json", "{\"name\":\"z\"}"));
    EXPECT_EQ(first.body, "<p>n=1</p>");
    EXPECT_EQ(second.body, "<p>n=2</p>");
    EXPECT_EQ(third.body, "{\"name\":\"z\"}");
    EXPECT_FALSE(third.closed);

    // "Connection: close" is honoured.
    auto last = c.exchange("GET /auth/complete HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(last.status, 200u);
    EXPECT_TRUE(last.closed);
}

// An answer the socket cannot take at once, to a peer that reads it only later, arrives whole
// and in order, whether its body is its own or shared; a HEAD gives the shared body's length.
TEST_F(ServerFixture, AnAnswerLargerThanTheSocketTakesArrivesWhole) {
    const auto expected = large_body();
    RawConnection c(server->port());
    for (const char* path : {"/large", "/shared"}) {
        SCOPED_TRACE(path);
        c.send(get(path));
        std::this_thread::sleep_for(100ms); // the server fills the socket meanwhile
        const auto a = c.read();
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body.size(), expected.size());
        EXPECT_TRUE(a.body == expected) << "the body arrived changed";
    }
    const auto head = c.exchange(get("/shared", "HEAD"), /*head_request=*/true);
    EXPECT_EQ(RawConnection::value("content-length", head.head), std::to_string(expected.size()));
    EXPECT_EQ(c.exchange(get("/auth/complete?after")).body, "<p>after</p>");
}

TEST_F(ServerFixture, AnswersGarbageWith400AndCloses) {
    RawConnection c(server->port());
    auto a = c.exchange("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(a.status, 400u);
    // The server keeps serving other connections.
    RawConnection d(server->port());
    EXPECT_EQ(d.exchange(get("/auth/complete")).status, 200u);
}

// Set-up binds the socket on its own thread; a task adopts it later. Connections made in
// between wait in the backlog.
TEST(HttpServer, AdoptsABoundSocketAndStops) {
    auto bound = ks::http::bind_loopback();
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    const auto port = bound->port();
    EXPECT_NE(port, 0);
    RawConnection early(port);
    early.send(get("/x"));

    ks::async::Runtime rt(1);
    rt.start();
    Router router;
    router.route("GET", "/x", [](Request req) -> asio::awaitable<Response> {
        co_return Response{200, {}, std::string(req.header("HOST").value_or(""))};
    });
    auto server = Server::adopt(rt.executor(), std::move(*bound), std::move(router));
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ((*server)->port(), port);
    auto ended = std::make_shared<std::promise<boost::system::error_code>>();
    auto ended_f = ended->get_future();
    asio::co_spawn(rt.executor(), (*server)->serve(),
                   [ended](std::exception_ptr, boost::system::error_code ec) { ended->set_value(ec); });
    auto a = early.read();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "127.0.0.1");

    (*server)->stop();
    ASSERT_EQ(ended_f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ended_f.get()); // a stop is not an error
    // The open connection was closed, and nobody listens any more.
    EXPECT_TRUE(early.read().closed);
    EXPECT_THROW(RawConnection late(port), boost::system::system_error);
}

// ---------------------------------------------------------------------------------------------
// Bounds. The servers of the app run with the default options; the tests shrink them so that a
// limit shows within a moment, and one check pins the defaults themselves.

TEST(HttpServerBounds, DefaultsAreTheProductionLimits) {
    const ks::http::ServerOptions defaults;
    EXPECT_EQ(defaults.idle_timeout, 5s);
    EXPECT_EQ(defaults.head_timeout, 10s);
    EXPECT_EQ(defaults.body_timeout, 10s);
    EXPECT_EQ(defaults.write_timeout, 10s);
    EXPECT_EQ(defaults.max_connections, 512u);
    EXPECT_EQ(defaults.body_budget, 32u * 1024 * 1024);
    EXPECT_EQ(defaults.body_limit, 2u * 1024 * 1024);
}

namespace {

constexpr auto long_wait = std::chrono::milliseconds(30s);

// A server with the options a test sets. "/x" answers at once, "/hold" (GET or POST) only once
// release() was called; "/size" answers the length of the body it read.
struct BoundedServer {
    explicit BoundedServer(ks::http::ServerOptions options) {
        Router router;
        router.route("GET", "/x", [](Request) -> asio::awaitable<Response> { co_return Response{200, {}, "x"}; });
        auto hold = [released = released](Request) -> asio::awaitable<Response> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!released->load()) {
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return Response{200, {}, "held"};
        };
        router.route("GET", "/hold", hold);
        router.route("POST", "/hold", hold);
        router.route("POST", "/size", [](Request req) -> asio::awaitable<Response> {
            co_return Response{200, {}, std::to_string(req.body.size())};
        });
        auto s = Server::bind(rt.executor(), std::move(router), options);
        if (!s) throw std::runtime_error(s.error().message());
        server = *s;
        server->start();
        rt.start();
    }
    ~BoundedServer() {
        released->store(true);
        server->stop();
    }
    void release() { released->store(true); }
    std::uint16_t port() const { return server->port(); }

    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    ks::async::Runtime rt{2};
    std::shared_ptr<Server> server;
};

ks::http::ServerOptions patient() {
    ks::http::ServerOptions o;
    o.idle_timeout = o.head_timeout = o.body_timeout = o.write_timeout = long_wait;
    return o;
}

std::string post_head(std::string_view path, std::size_t length) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// The status of an answer to GET /x on the connection; 0 when it was closed.
unsigned answers(RawConnection& c) {
    try {
        return c.exchange(get("/x")).status;
    } catch (const boost::system::system_error&) {
        return 0;
    }
}

// Lets the server take in what a client sent before the next client comes.
void settle() {
    std::this_thread::sleep_for(100ms);
}

} // namespace

// Each time limit ends the connection it applies to, no sooner than the limit; the others are
// long, so that only the one under test can close it.
TEST(HttpServerBounds, EachTimeLimitClosesItsStall) {
    struct Case {
        const char* name;
        std::chrono::milliseconds ks::http::ServerOptions::*limit;
        std::function<void(RawConnection&)> stall;
    };
    const Case cases[] = {
        {"nothing sent", &ks::http::ServerOptions::idle_timeout, [](RawConnection&) {}},
        {"nothing sent after an answer", &ks::http::ServerOptions::idle_timeout,
         [](RawConnection& c) { EXPECT_EQ(c.exchange(get("/x")).status, 200u); }},
        {"half a head", &ks::http::ServerOptions::head_timeout,
         [](RawConnection& c) { c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "); }},
        {"half a body", &ks::http::ServerOptions::body_timeout,
         [](RawConnection& c) { c.send(post_head("/size", 100) + "{\"half\":"); }},
    };
    constexpr auto limit = 400ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = patient();
        options.*c.limit = limit;
        BoundedServer server(options);
        RawConnection conn(server.port());
        const auto start = std::chrono::steady_clock::now();
        c.stall(conn);
        EXPECT_TRUE(conn.closed_within(10s)) << "the stalled connection stayed open";
        EXPECT_GE(std::chrono::steady_clock::now() - start, limit - 50ms) << "closed before its limit";
    }
}

// At the connection cap, the connection that has waited longest for its next request makes
// room for the newcomer, whatever the order in which they connected.
TEST(HttpServerBounds, TheCapClosesTheLongestWaitingConnection) {
    auto options = patient();
    options.max_connections = 2;
    BoundedServer server(options);
    RawConnection first(server.port()), second(server.port());
    EXPECT_EQ(answers(first), 200u);
    settle();
    EXPECT_EQ(answers(second), 200u);
    settle();
    EXPECT_EQ(answers(first), 200u); // now the second has waited longest
    settle();

    RawConnection newcomer(server.port());
    EXPECT_EQ(answers(newcomer), 200u) << "the newcomer was not taken";
    EXPECT_TRUE(second.closed_within(5s)) << "the longest-waiting connection stayed open";
    EXPECT_EQ(answers(first), 200u) << "a connection that waited less was closed";
}

// A connection whose request is being answered is never closed to make room: with all of them
// answering, the newcomer is closed and the others are answered.
TEST(HttpServerBounds, AtTheCapConnectionsBeingAnsweredStay) {
    auto options = patient();
    options.max_connections = 2;
    BoundedServer server(options);
    RawConnection first(server.port()), second(server.port());
    first.send(get("/hold"));
    second.send(get("/hold"));
    settle();

    RawConnection newcomer(server.port());
    newcomer.send(get("/x"));
    EXPECT_TRUE(newcomer.closed_within(5s));
    server.release();
    EXPECT_EQ(first.read().body, "held");
    EXPECT_EQ(second.read().body, "held");
}

// A full body budget closes the connection that has waited longest for the rest of its body;
// when every holder is being answered, the newcomer is answered 503.
TEST(HttpServerBounds, AFullBodyBudgetMakesRoomOrRefuses) {
    auto options = patient();
    options.body_limit = 1000;
    options.body_budget = 2000;
    {
        BoundedServer server(options);
        RawConnection first(server.port());
        first.send(post_head("/size", 1000) + "{");
        settle();
        RawConnection second(server.port());
        second.send(post_head("/size", 1000) + "{");
        settle();

        RawConnection newcomer(server.port());
        auto answer = newcomer.exchange(post_head("/size", 1000) + std::string(1000, ' '));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.body, "1000");
        EXPECT_TRUE(first.closed_within(5s)) << "the longest-waiting body stayed";
        // The other one still gets its body read and answered.
        second.send(std::string(999, ' '));
        auto rest = second.read();
        EXPECT_EQ(rest.status, 200u);
        EXPECT_EQ(rest.body, "1000");
    }
    {
        BoundedServer server(options);
        RawConnection first(server.port()), second(server.port());
        first.send(post_head("/hold", 1000) + std::string(1000, ' '));
        second.send(post_head("/hold", 1000) + std::string(1000, ' '));
        settle();

        RawConnection newcomer(server.port());
        auto busy = newcomer.exchange(post_head("/size", 10) + "0123456789");
        EXPECT_EQ(busy.status, 503u);
        EXPECT_EQ(busy.body, "the server is busy");
        EXPECT_EQ(RawConnection::value("content-type", busy.head), "text/plain; charset=utf-8");
        server.release();
        EXPECT_EQ(first.read().body, "held");
        EXPECT_EQ(second.read().body, "held");
    }
}

// The connection cap is never more than a quarter of the descriptor limit at the time the
// server is made, however high the option.
TEST(HttpServerBounds, TheCapIsAQuarterOfTheDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t in_use = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++in_use;
    const rlim_t lowered = std::max<rlim_t>(64, ((in_use + 16) / 4 + 1) * 4);
    ASSERT_LE(lowered, saved.rlim_cur);
    const std::size_t cap = lowered / 4;

    auto options = patient();
    options.max_connections = 512;
    std::unique_ptr<BoundedServer> server;
    {
        rlimit low = saved;
        low.rlim_cur = lowered;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        try {
            server = std::make_unique<BoundedServer>(options);
        } catch (...) {
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(server);

    std::vector<std::unique_ptr<RawConnection>> open;
    for (std::size_t i = 0; i < cap + 1; ++i) {
        open.push_back(std::make_unique<RawConnection>(server->port()));
        EXPECT_EQ(answers(*open.back()), 200u) << "connection " << i;
        if (i == 0) settle(); // the first waits longest
    }
    // One over the cap: the first connection made room, and only that one.
    EXPECT_TRUE(open.front()->closed_within(5s)) << "no cap at " << cap << " connections";
    for (std::size_t i = 1; i < open.size(); ++i) EXPECT_EQ(answers(*open[i]), 200u) << "connection " << i;
}
