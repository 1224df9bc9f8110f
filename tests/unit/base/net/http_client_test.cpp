#include "ks/base/async.hpp"
#include "ks/base/http_client.hpp"
#include "ks/base/http_server.hpp"
#include "ks/base/process.hpp"

#include "block_on.hpp"
#include "fake_http_server.hpp"
#include "raw_http_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using ks::http::Client;
using ks::http::ClientRequest;
using ks::http::ErrorKind;
using ks::http::Header;
using ks::http::Headers;
using ks::test::FakeHttpServer;
using ks::test::RawHttpServer;

namespace {

std::shared_ptr<Client> make_client(std::chrono::milliseconds timeout = 30s) {
    ks::http::ClientOptions o;
    o.user_agent = "Kestrune/0.1.0";
    o.timeout = timeout;
    auto c = Client::create(o);
    EXPECT_TRUE(c.has_value());
    return *c;
}

// The headers of `all` that are among `names`, in order.
Headers only(const Headers& all, std::initializer_list<std::string_view> names) {
    Headers out;
    for (const auto& h : all)
        for (auto n : names)
            if (ks::http::iequals(h.name, n)) out.push_back(h);
    return out;
}

} // namespace

TEST(HttpClient, ReturnsStatusReasonHeadersInOrderAndBody) {
    FakeHttpServer cell;
    cell.on("GET", "/auth/providers",
            {201,
             {{"X-Second", "b"}, {"Set-Cookie", "a=1; Path=/"}, {"x-first", "a"}, {"Set-Cookie", "b=2; HttpOnly"}},
             "[]"});
    auto client = make_client();
    auto r = client->send_blocking({"GET", cell.url("/auth/providers?x=1"), {}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201u);
    EXPECT_EQ(r->reason, "Created");
    EXPECT_EQ(r->body, "[]");
    // The fake (Beast) writes fields of one name next to each other; the client keeps the
    // order and the spelling of the names as they came.
    EXPECT_EQ(
        only(r->headers, {"X-Second", "Set-Cookie", "x-first"}),
        (Headers{{"X-Second", "b"}, {"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; HttpOnly"}, {"x-first", "a"}}));
    EXPECT_EQ(ks::http::find_headers(r->headers, "set-cookie").size(), 2u);
    EXPECT_EQ(cell.count("GET", "/auth/providers"), 1u);
    EXPECT_EQ(cell.requests().at(0).target, "/auth/providers?x=1");
}

// What goes on the wire: the User-Agent of the options, Accept */*, no Accept-Encoding, no
// Expect, no made-up Content-Type, the caller's headers and body as given.
TEST(HttpClient, SendsItsDefaultsAndTheCallersHeaders) {
    FakeHttpServer cell;
    cell.on("POST", "/api/desktop/model-credential", {200, {}, "{}"});
    cell.on("PUT", "/raw", {204, {}, ""});
    auto client = make_client();
    std::string big(5000, 'x');
    auto r = client->send_blocking({"POST",
                                    cell.url("/api/desktop/model-credential"),
                                    {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
                                    "{\"session\":\"1\"}"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto put = client->send_blocking({"PUT", cell.url("/raw"), {}, big});
    ASSERT_TRUE(put.has_value()) << put.error().message();
    EXPECT_EQ(put->status, 204u);

    auto reqs = cell.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& post = reqs[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("User-Agent"), "Kestrune/0.1.0");
    EXPECT_EQ(post.header("Accept"), "*/*");
    EXPECT_EQ(post.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_FALSE(post.header("Accept-Encoding").has_value());
    EXPECT_EQ(post.body, "{\"session\":\"1\"}");
    const auto& raw = reqs[1];
    EXPECT_EQ(raw.method, "PUT");
    EXPECT_EQ(raw.body, big);
    EXPECT_FALSE(raw.header("Content-Type").has_value());
    EXPECT_FALSE(raw.header("Expect").has_value());
    EXPECT_FALSE(raw.header("Accept-Encoding").has_value());
}

TEST(HttpClient, DoesNotFollowRedirects) {
    FakeHttpServer cell;
    cell.on("GET", "/sign-in", {303, {{"Location", "/elsewhere"}}, ""});
    cell.on("GET", "/elsewhere", {200, {}, "followed"});
    auto r = make_client()->send_blocking({"GET", cell.url("/sign-in"), {}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 303u);
    EXPECT_EQ(r->header("location"), "/elsewhere");
    EXPECT_EQ(cell.count("GET", "/elsewhere"), 0u);
}

TEST(HttpClient, ReportsTimeoutsAndRefusedConnections) {
    FakeHttpServer cell;
    cell.on("GET", "/slow", {200, {}, "late", 3s});
    auto client = make_client(300ms);
    auto start = std::chrono::steady_clock::now();
    auto slow = client->send_blocking({"GET", cell.url("/slow"), {}, std::nullopt});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A port that was free a moment ago: nothing listens there.
    std::uint16_t port;
    {
        auto s = ks::http::bind_loopback();
        ASSERT_TRUE(s.has_value());
        port = s->port();
    }
    auto refused = client->send_blocking({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
    EXPECT_FALSE(refused.error().message().empty());

    auto bad = client->send_blocking({"GET", "file:///etc/passwd", {}, std::nullopt});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::Other);
}

// Once the head of the final answer has come, a failure is one of its body and the error keeps
// the head's status; before that there was no answer at all.
TEST(HttpClient, TellsABodyCutShortFromNoAnswer) {
    using After = RawHttpServer::After;
    struct Case {
        const char* what;
        std::string bytes;
        After after;
        std::optional<unsigned> status;
    };
    const Case cases[] = {
        {"closed without a word", "", After::Close, std::nullopt},
        {"half a status line", "HTTP/1.1 500 Internal Se", After::Close, std::nullopt},
        {"a head that never ends", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", After::Hold, std::nullopt},
        {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", After::Close, std::nullopt},
        {"a body cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nabc", After::Close, 500},
        {"no body at all", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\n", After::Close, 503},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n[]",
         After::Close, 200},
        {"a broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", After::Close, 200},
        {"a body that stalls", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]", After::Hold, 200},
    };
    auto client = make_client(500ms);
    for (const auto& c : cases) {
        RawHttpServer server(c.bytes, c.after);
        auto r = client->send_blocking({"GET", server.url("/"), {}, std::nullopt});
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().status, c.status) << c.what << ": " << r.error().message();
        EXPECT_EQ(r.error().after_head(), c.status.has_value()) << c.what;
        if (c.after == After::Hold) {
            EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << c.what;
        }
    }
}

// A caller that needs only the head gets it as soon as it has come, whatever the body does; the
// body is neither waited for nor kept. So does a caller that needs a body only with a success,
// for any other answer. A head that does not end is still no answer.
TEST(HttpClient, TakesOnlyTheHeadWhenThatIsAllTheCallerNeeds) {
    using Stream = RawHttpServer::Stream;
    // Fast enough to be huge, paced so that a client that waits for it holds a bounded amount.
    const Stream endless{.piece = 64 * 1024, .pause = 1ms};
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: a=1\r\n";
    struct Case {
        const char* what;
        std::function<std::unique_ptr<RawHttpServer>()> server;
    };
    const Case cases[] = {
        {"a gibibyte streamed without end",
         [&] { return std::make_unique<RawHttpServer>(head + "Content-Length: 1073741824\r\n\r\n", endless); }},
        {"an endless chunked body",
         [&] {
             return std::make_unique<RawHttpServer>(head + "Transfer-Encoding: chunked\r\n\r\n40000000\r\n", endless);
         }},
        {"a body cut short", [&] { return std::make_unique<RawHttpServer>(head + "Content-Length: 1000\r\n\r\nabc"); }},
        {"a body that trickles",
         [&] {
             return std::make_unique<RawHttpServer>(head + "Content-Length: 1000\r\n\r\n",
                                                    Stream{.piece = 1, .pause = 100ms});
         }},
        {"a whole body in the same packet",
         [&] { return std::make_unique<RawHttpServer>(head + "Content-Length: 5\r\n\r\nhello"); }},
        {"after an interim answer",
         [&] {
             return std::make_unique<RawHttpServer>(
                 "HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 10\r\n\r\n[]", RawHttpServer::After::Hold);
         }},
    };
    // Waiting for any of these bodies runs into the time limit or fails.
    auto client = make_client(2s);
    for (const auto& c : cases) {
        for (const bool head_only : {true, false}) {
            auto server = c.server();
            ClientRequest request{"GET", server->url("/"), {}, std::nullopt};
            request.head_only = head_only;
            request.body_on_success_only = !head_only;
            // Neither way does a body meet the bound.
            request.max_body = 4;
            auto r = client->send_blocking(std::move(request));
            const std::string what = std::string(c.what) + (head_only ? ", head only" : ", body on success only");
            ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message();
            EXPECT_EQ(r->status, 302u) << what;
            EXPECT_EQ(r->header("Location"), "/next") << what;
            EXPECT_EQ(r->header("Set-Cookie"), "a=1") << what;
            EXPECT_EQ(r->body.size(), 0u) << what;
            // The client left: the endless streams got no further than what the socket buffers hold.
            EXPECT_LT(server->streamed(), 64u << 20) << what;
        }
    }

    RawHttpServer unended(head, RawHttpServer::After::Hold);
    ClientRequest request{"GET", unended.url("/"), {}, std::nullopt};
    request.head_only = true;
    auto r = make_client(300ms)->send_blocking(std::move(request));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_FALSE(r.error().after_head());
}

// A request's own body limit takes the place of the client's; a larger body fails with the
// limit's text and keeps the status, whether its length was announced or not.
TEST(HttpClient, ARequestsOwnBodyLimitRefusesALargerBodyAndKeepsTheStatus) {
    ks::http::ClientOptions options;
    options.max_body = 1 << 20;
    auto made = Client::create(options);
    ASSERT_TRUE(made.has_value());
    auto client = *made;
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> body; // none: refused
    };
    const Case cases[] = {
        {"an announced length over it", "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
         std::nullopt},
        {"an unannounced length over it",
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
         std::nullopt},
        {"a body at the limit", "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
         "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        RawHttpServer server(c.bytes);
        ClientRequest request{"GET", server.url("/"), {}, std::nullopt};
        request.max_body = 16;
        auto r = client->send_blocking(std::move(request));
        if (c.body) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
            EXPECT_EQ(r->body, *c.body) << c.what;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), "the response body is larger than 16 bytes") << c.what;
        EXPECT_EQ(r.error().status, 404u) << c.what;
    }
}

// A caller that needs a body only with a success gets a 2xx answer's body within the bound, as
// any caller does; the bound applies to it whether its length was announced or not.
TEST(HttpClient, ABodyWantedOnlyWithASuccessIsBoundedAsUsual) {
    auto client = make_client(2s);
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> body; // none: refused
    };
    const Case cases[] = {
        {"an announced length over it, before any of the body", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n",
         std::nullopt},
        {"an unannounced length over it",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
         std::nullopt},
        {"a body at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "0123456789abcdef"},
        {"an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        RawHttpServer server(c.bytes);
        ClientRequest request{"GET", server.url("/"), {}, std::nullopt};
        request.max_body = 16;
        request.body_on_success_only = true;
        auto r = client->send_blocking(std::move(request));
        if (c.body) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
            EXPECT_EQ(r->body, *c.body) << c.what;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), "the response body is larger than 16 bytes") << c.what;
        EXPECT_TRUE(r.error().after_head()) << c.what;
    }
}

// A header value with a line break would let a caller's text add headers: it is refused.
TEST(HttpClient, RefusesHeadersWithLineBreaks) {
    FakeHttpServer cell;
    cell.on("GET", "/", {200, {}, ""});
    auto r = make_client()->send_blocking({"GET", cell.url("/"), {{"X-Name", "a\r\nInjected: 1"}}, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(cell.requests().size(), 0u);
}

// The first request opens and starts libcurl while the rest of the process goes on. A process
// that ends meanwhile, the client never released, ends cleanly: not in the TLS library's exit
// cleanup running beside that start. Each ending is a fresh process.
TEST(HttpClient, AProcessThatEndsWhileTheFirstRequestStartsTheLibraryEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 40; ++i) {
        EXPECT_EXIT(
            {
                auto client = Client::create({});
                if (!client) std::exit(1);
                std::thread([c = *client] { (void)c->send_blocking({"GET", "http://127.0.0.1:9/", {}, {}}); }).detach();
                // The endings sweep the start's span of about 15 ms.
                std::this_thread::sleep_for(std::chrono::microseconds(400 * i));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "ending " << i;
    }
}

// Awaited from the runtime, many requests run at once on the client's own thread.
TEST(HttpClient, AwaitsWithoutBlockingTheRuntime) {
    FakeHttpServer cell;
    cell.on("GET", "/slow", {200, {}, "slow", 300ms});
    cell.on("GET", "/fast", {200, {}, "fast"});
    auto client = make_client();
    ks::async::Runtime rt(1); // one worker: a blocking client would serialise everything
    rt.start();
    auto start = std::chrono::steady_clock::now();
    auto bodies = ks::test::block_on(rt.executor(), [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto [tx, rx] = ks::async::watch<int>(0);
        for (int i = 0; i < 4; ++i) {
            ks::async::spawn(
                rt.executor(),
                [&]() -> boost::asio::awaitable<void> {
                    auto r = co_await client->get(cell.url("/slow"));
                    EXPECT_TRUE(r.has_value());
                    tx.send(tx.get() + 1);
                },
                "slow request");
        }
        auto fast = co_await client->get(cell.url("/fast"));
        out.push_back(fast ? fast->body : fast.error().message());
        co_await rx.wait_for([](int n) { return n == 4; });
        out.push_back("all slow done");
        co_return out;
    }());
    EXPECT_EQ(bodies, (std::vector<std::string>{"fast", "all slow done"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
}

// A request that loses a race (awaitable operators) is abandoned at once, and the client goes
// on serving other requests; the fake's computed answers see the request as sent.
TEST(HttpClient, AbandonsARequestThatLostARace) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeHttpServer cell;
    cell.on("GET", "/slow", {200, {}, "slow", 2s});
    cell.on("GET", "/echo", [](const ks::http::Request& req) {
        return ks::test::Reply{200, {{"Content-Type", "text/plain"}}, req.query};
    });
    auto client = make_client();
    ks::async::Runtime rt(1);
    rt.start();
    auto start = std::chrono::steady_clock::now();
    auto [lost, echoed] =
        ks::test::block_on(rt.executor(), [&]() -> boost::asio::awaitable<std::pair<bool, std::string>> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
            auto first = co_await (client->get(cell.url("/slow")) || timer.async_wait(boost::asio::use_awaitable));
            auto echo = co_await client->get(cell.url("/echo?n=7"));
            co_return std::pair{first.index() == 1, echo ? echo->body : echo.error().message()};
        }());
    EXPECT_TRUE(lost);
    EXPECT_EQ(echoed, "n=7");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// TLS trusts the system's CA store by default and a given CA file when the options name one.
// The peer is `openssl s_server` with a throwaway self-signed certificate for 127.0.0.1.
TEST(HttpClient, TrustsTheSystemStoreOrTheGivenCaFile) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ks-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto cert = (dir / "cert.pem").string();
    const auto key = (dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);

    std::uint16_t port;
    {
        auto s = ks::http::bind_loopback();
        ASSERT_TRUE(s.has_value());
        port = s->port();
    }
    ks::async::Runtime rt(1);
    rt.start();
    ks::process::Options o;
    o.program = "openssl";
    o.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-www", "-quiet"};
    o.environment = ks::process::current_environment();
    auto server = ks::process::spawn(rt.executor(), o);
    ASSERT_TRUE(server.has_value()) << server.error().message();

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    ks::http::ClientOptions with_ca;
    with_ca.user_agent = "Kestrune/0.1.0";
    with_ca.ca_file = cert;
    auto trusting = *Client::create(with_ca);
    // s_server needs a moment to listen; a refused connection means "not yet".
    ks::Result<ks::http::ClientResponse, ks::http::Error> ok = ks::http::Error{};
    for (int i = 0; i < 100; ++i) {
        ok = trusting->send_blocking({"GET", url, {}, std::nullopt});
        if (ok || ok.error().kind != ErrorKind::Connect) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->status, 200u);

    auto strict = make_client()->send_blocking({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, ErrorKind::Other);
    EXPECT_NE(strict.error().message().find("certificate"), std::string::npos) << strict.error().message();

    fs::remove_all(dir);
}
