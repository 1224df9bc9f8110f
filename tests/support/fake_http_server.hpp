#pragma once
// A scriptable HTTP server on 127.0.0.1 for tests (the fake cell, fake feeds). It runs on a
// thread of its own, so a test may call synchronous code against it, records every request and
// answers what the test set for the method and path:
//
//   ks::test::FakeHttpServer cell;
//   cell.on("GET", "/auth/providers", {200, {{"Content-Type", "application/json"}}, "[]"});
//   ... code under test against cell.base_url() ...
//   EXPECT_EQ(cell.count("GET", "/auth/providers"), 1u);
//
// A request with no answer set for its method and path gets 404 with an empty body (and is
// recorded all the same).
#include "ks/base/http_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::test {

// What the fake answers.
struct Reply {
    unsigned status = 200;
    ks::http::Headers headers;
    std::string body;
    // Waits this long before answering (without holding up other connections).
    std::chrono::milliseconds delay{0};
};

// One request as the fake received it.
struct Recorded {
    std::string method;
    std::string target; // path and query as sent
    std::string path;
    std::string query;
    ks::http::Headers headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const { return ks::http::find_header(headers, name); }
};

class FakeHttpServer {
public:
    // Binds 127.0.0.1 with a system-chosen port and starts serving at once.
    explicit FakeHttpServer(ks::http::ServerOptions options = {});
    ~FakeHttpServer(); // stops the server and its thread
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Sets the fixed answer for a method and path (the path without query); replaces an
    // earlier one.
    void on(std::string method, std::string path, Reply reply);
    // Sets a computed answer; the callback runs on the server's thread.
    void on(std::string method, std::string path, std::function<Reply(const ks::http::Request&)> handler);
    // Removes every answer set (recorded requests stay).
    void clear_answers();

    std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string base_url() const;
    // base_url() + path.
    std::string url(std::string_view path) const;

    // Requests received so far with this method and path (query not looked at).
    std::size_t count(std::string_view method, std::string_view path) const;
    // Every request received so far, in arrival order.
    std::vector<Recorded> requests() const;
    // The requests of one method and path.
    std::vector<Recorded> requests(std::string_view method, std::string_view path) const;
    // Forgets the recorded requests.
    void clear_requests();

    // Stops listening and closes open connections (the destructor does this too).
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ks::test
