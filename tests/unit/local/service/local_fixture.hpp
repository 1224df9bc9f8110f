/*
 * Builds a running local API for each test and the raw tools to talk to it. LocalApi's SetUp
 * starts a two-thread runtime, opens the service with a FakeSession, a clock (a ManualClock unless
 * one is given) and a folders file inside a TempDir, then starts the API and keeps its port and
 * bearer token. Tests compose request text with request() and send it with send(), which opens a
 * fresh RawConnection for each exchange. TearDown stops and joins the runtime before the members
 * are destroyed.
 */
#pragma once
// Shared pieces of the local service tests: a fake session source, a raw HTTP client that
// sends exactly the bytes a test writes, and a fixture that runs the local API on a real
// listener on 127.0.0.1 against a fake organization.
#include "fake_http_server.hpp"
#include "manual_clock.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/local/api.hpp>
#include <ks/local/service.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ks::test {

// A session source that answers a set token for one organization.
class FakeSession final : public ks::local::SessionSource {
public:
    // Every origin asked is recorded first; the token comes back only when one is set and either
    // no current organization is set or the asked origin's href equals it.
    boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url& origin) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(origin.href());
        if (!token_ || (current_ && *current_ != origin.href())) co_return std::nullopt;
        co_return token_;
    }
    void set_token(std::optional<std::string> token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    // The organization the window is on; a request for another one gets nothing.
    void set_current(std::optional<std::string> origin) {
        std::lock_guard lock(mutex_);
        current_ = std::move(origin);
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    // A token is set from the start, so a test gets a session unless it clears this.
    std::optional<std::string> token_ = "cookie-1";
    std::optional<std::string> current_;
    std::vector<std::string> asked_;
};

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Names compare without case and the first matching header wins.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (ks::http::iequals(n, name)) return v;
        return std::nullopt;
    }
};

// One blocking connection that writes raw request bytes and reads Content-Length framed
// answers; several requests may go over it (keep-alive).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    }
    RawResponse exchange(const std::string& request) {
        boost::asio::write(socket_, boost::asio::buffer(request));
        return read();
    }
    RawResponse read() {
        // read_until may pull in bytes past the blank line (body, or the next response on
        // keep-alive), so buffer_ persists across calls and the head is cut off by position.
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n");
        const auto end = buffer_.find("\r\n\r\n");
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        RawResponse r;
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        // The code sits at characters 9 to 11 of the status line: "HTTP/1.1 404 Not Found" gives
        // "404"; stoul throws if they are not digits.
        r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        // Each pass takes the line after the previous one; when no further CRLF exists the rest of
        // the head is the last line. Lines without a colon are skipped and only leading spaces of
        // a value are trimmed.
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            const auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        // The body is framed only by Content-Length; with none it is empty. Example: 5 body bytes
        // already buffered and a length of 12 means exactly 7 more are read.
        const std::size_t length = r.header("Content-Length") ? std::stoul(*r.header("Content-Length")) : 0;
        if (buffer_.size() < length)
            boost::asio::read(socket_, boost::asio::dynamic_buffer(buffer_),
                              boost::asio::transfer_exactly(length - buffer_.size()));
        r.body = buffer_.substr(0, length);
        // Whatever follows the body stays buffered for the next read().
        buffer_.erase(0, length);
        return r;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// The connection closes when c leaves scope, so each call uses its own socket.
inline RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
    RawConnection c(port);
    return c.exchange(request);
}

// A temporary folder removed with the fixture.
struct TempDir {
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ks-local-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first so remove_all can enter folders a test made
        // unreadable; failures are swallowed through ec.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

class LocalApi : public ::testing::Test {
protected:
    explicit LocalApi(std::shared_ptr<ks::clock::Clock> clock = nullptr)
        : clock_(clock ? std::move(clock) : std::make_shared<ks::test::ManualClock>()) {}

    void SetUp() override {
        runtime.start();
        client = ks::http::Client::create({.user_agent = "Kestrune/0.1.0"}).value();
        service = ks::local::open_service(client, session, dir.path / "data" / "folders.json", clock_);
        auto endpoint = ks::local::api::start_api(service, runtime.executor());
        ASSERT_TRUE(endpoint);
        port = endpoint->url.port().value();
        token = endpoint->token;
        std::filesystem::create_directories(dir.path / "work");
        // The folder is kept in its canonical form, with any symbolic links in the temporary path
        // resolved.
        folder = std::filesystem::canonical(dir.path / "work");
    }
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }

    // Valid only while clock_ really is a ManualClock, which the default constructor argument
    // provides.
    ks::test::ManualClock& manual() { return static_cast<ks::test::ManualClock&>(*clock_); }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // A request with the right Host and token unless the test gives its own header lines.
    std::string request(std::string_view method, std::string_view path, std::string_view body = {},
                        std::optional<std::string> headers = std::nullopt) const {
        std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
        if (headers)
            r += *headers;
        else
            r += "Host: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n";
        // A POST always carries Content-Type and Content-Length, even "Content-Length: 0"; other
        // methods get them only with a body. Given header lines replace Host and Authorization
        // entirely.
        if (!body.empty() || method == "POST")
            r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n";
        r += body;
        return r;
    }
    RawResponse send(std::string_view method, std::string_view path, std::string_view body = {},
                     std::optional<std::string> headers = std::nullopt) {
        return raw_exchange(port, request(method, path, body, std::move(headers)));
    }

    void connect_to(const FakeHttpServer& cell) {
        ks::local::set_origin(*service, ks::url::Url::parse(cell.base_url() + "/").value());
    }
    std::string origin_text() const { return ks::local::current_origin(*service)->href(); }

    // Members are destroyed in reverse order, so the temporary folder is removed after the service
    // and runtime are gone.
    TempDir dir;
    ks::async::Runtime runtime{2};
    std::shared_ptr<ks::http::Client> client;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<ks::clock::Clock> clock_;
    std::shared_ptr<ks::local::Service> service;
    std::uint16_t port = 0;
    std::string token;
    std::filesystem::path folder;
};

} // namespace ks::test
