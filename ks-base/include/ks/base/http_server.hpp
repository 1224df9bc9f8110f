#pragma once
// Small HTTP/1.1 servers on 127.0.0.1 (the local API, the sign-in loopback, test fakes).
// Requests and responses are plain records here; the protocol work stays in http_server.cpp.
//
// The server reads each request whole (the body up to a limit, 2 MiB by default; a larger body
// is answered 413 and the connection closed), routes it by method and exact path, and writes
// the handler's response with Content-Length and Date added. Each connection runs on a
// coroutine of its own, requests one after the other (keep-alive). A malformed request gets
// 400 and the connection closes; an error on one connection ends only that connection. Time
// limits, a connection cap and a budget for request bodies (ServerOptions) keep slow or
// stalled clients from holding the server.
#include "ks/base/http_client.hpp" // Header, Headers, find_header
#include "ks/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::http {

struct Request {
    std::string method; // as received, e.g. "GET"
    std::string target; // as received, e.g. "/auth/complete?code=1"
    std::string path;   // the target up to '?', not decoded
    std::string query;  // after '?', not decoded ("" when none)
    Headers headers;    // in order, names as received
    std::string body;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response {
    unsigned status = 200;
    // Written in this order. The server adds Content-Length and Date itself (and drops any
    // Content-Length or Transfer-Encoding given here).
    Headers headers;
    std::string body;
    // A body held elsewhere and shared by many answers (a cache's), sent in place of `body`
    // when set: an answer then costs no copy of it.
    std::shared_ptr<const std::string> shared_body;

    // What is sent: the shared body when there is one, else `body`.
    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

    // A response with Content-Type "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // A response with Content-Type "application/json" and the body written compactly.
    static Response json(unsigned status, const nlohmann::json& body);
};

// A request handler; it runs on the server's executor.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Routes by method and exact path:
// - a route of that path and method: its handler;
// - a GET route also answers HEAD, with the same status and headers and without the body;
// - a path with routes but not of that method: 405, empty body, Allow listing the path's
//   methods (GET bringing HEAD) as "GET, HEAD";
// - any other path: the fallback when one is set, else 404 with an empty body.
class Router {
public:
    Router& route(std::string method, std::string path, Handler handler);
    Router& fallback(Handler handler);
    boost::asio::awaitable<Response> handle(Request request) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler fallback_;
};

// ---------------------------------------------------------------------------------------------
// JSON bodies

// The largest request body the server reads.
inline constexpr std::size_t default_body_limit = 2'097'152;

// True for a JSON media type: application/json or application/<anything>+json, parameters
// (charset) allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);

// Reads the request body as JSON with the rejections in this order: a body over the limit 413
// (the server refuses those before a handler runs; checked again here), a missing or non-JSON
// Content-Type 415, a body that is not JSON (trailing text included, or nested deeper than
// ks::json::max_depth) 400. A leading byte-order mark is skipped and a member named twice keeps
// its last value. Each rejection is a short plain-text response.
Result<nlohmann::json, Response> json_body(const Request& request);

// ---------------------------------------------------------------------------------------------
// Listening

// A TCP listener bound to 127.0.0.1 with a port the system chose, listening, non-blocking, not
// yet registered with any runtime (set-up binds it synchronously; a task serves it later).
class BoundSocket {
public:
    BoundSocket() = default;
    BoundSocket(BoundSocket&& other) noexcept;
    BoundSocket& operator=(BoundSocket&& other) noexcept;
    ~BoundSocket(); // closes the socket unless it was adopted
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Gives up ownership of the descriptor.
    int release() noexcept;

private:
    friend Result<BoundSocket, boost::system::error_code> bind_loopback();
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Binds, listens, switches to non-blocking mode and reads the port. Failures name the system
// error; the socket is closed on failure.
Result<BoundSocket, boost::system::error_code> bind_loopback();

// Bounds that keep slow or stalled clients from holding the server. When a server is at its
// connection cap, or its budget for request bodies cannot take a new body, the connection that
// has waited longest for the rest of its request is closed to make room (a connection whose
// request is being answered is never closed for that); without such a connection the newcomer
// is closed (a body: answered 503 first).
struct ServerOptions {
    std::size_t body_limit = default_body_limit;
    // A connection that sends nothing (before its first request, or between requests) is closed
    // after idle_timeout; once a request began, its head must be complete within head_timeout
    // and its body within body_timeout after the head. An answer the peer does not take within
    // write_timeout ends the connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
    // Open connections at most: this, and never more than a quarter of the descriptor limit
    // (RLIMIT_NOFILE) at the time the server is made.
    std::size_t max_connections = 512;
    // Bytes of request bodies held at once, from the moment a head announces them until their
    // request is answered (never less than body_limit).
    std::size_t body_budget = 32u * 1024 * 1024;
};

// A server on one listener. Thread-safe: stop() may be called from any thread.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Adopts an already bound listener into `ex`, an executor of an io_context (or a strand of
    // one). Fails when the descriptor cannot be registered or `ex` is of no io_context (the
    // socket is closed then).
    static Result<std::shared_ptr<Server>, boost::system::error_code>
    adopt(boost::asio::any_io_executor ex, BoundSocket socket, Router router, ServerOptions options = {});
    // bind_loopback() and adopt().
    static Result<std::shared_ptr<Server>, boost::system::error_code> bind(boost::asio::any_io_executor ex,
                                                                           Router router, ServerOptions options = {});

    ~Server();

    std::uint16_t port() const noexcept { return port_; }

    // Accepts connections, each served on a coroutine of its own, until stop() (returns no
    // error) or an accept error (returned). Call it once.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> serve();
    // Starts serve() as a detached task whose outcome is ignored.
    void start();
    // Closes the listener and every open connection; handlers still running finish, their
    // responses are dropped.
    void stop();

    struct Impl;

private:
    Server(std::shared_ptr<Impl> impl, std::uint16_t port);
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_;
};

// Lets Result<T, Response>::value() throw (a std::runtime_error naming the status).
[[noreturn]] void throw_exception_from_error(const Response& r, const boost::source_location& loc);

} // namespace ks::http
