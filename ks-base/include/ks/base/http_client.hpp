#pragma once
// The program's HTTP client (libcurl). One client is shared by the whole program; its transfers
// run on a thread of its own (a curl multi handle), so awaiting a request never blocks a worker
// of the runtime.
//
// Settings: redirects are never followed (a 3xx comes back as it is), 10 s to connect, 30 s for
// each whole request, the User-Agent given in the options on every request, the default Accept
// "*/*", the proxy environment variables, the system's CA store, no compression asked for
// (no Accept-Encoding), only http and https. Nothing is ever traced: headers carry tokens.
#include "ks/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::http {

// One header line, the name as received or given.
struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// The values of every header of that name, in order.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);
// ASCII case-insensitive equality (header names, tokens).
bool iequals(std::string_view a, std::string_view b) noexcept;

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, after the client's own (User-Agent, Accept); a header given here
    // replaces the client's header of the same name.
    Headers headers;
    // Sent as it is. Without a Content-Type header none is sent.
    std::optional<std::string> body;
    // A whole-request limit of this request's own, in place of the client's.
    std::optional<std::chrono::milliseconds> timeout;
    // The largest response body taken for this request, in place of the client's `max_body`.
    std::optional<std::uint64_t> max_body;
    // The caller needs the answer's status and headers only: the transfer ends as soon as the
    // final head has arrived, and nothing of the body is waited for or kept (the response's body
    // is empty), so a body that is huge, cut short or slow changes nothing.
    bool head_only = false;
    // The caller needs the body of a 2xx answer only: any other final answer ends as head_only
    // does, once its head has arrived, so that no body of an error or a redirect is read or held
    // to `max_body`. A 2xx answer's body is taken and bounded as usual.
    bool body_on_success_only = false;
};

struct ClientResponse {
    unsigned status = 0;
    // The reason phrase of the status line ("" over HTTP/2).
    std::string reason;
    // Every header of the final response in order, Set-Cookie included, names as received.
    Headers headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind {
    Connect, // the name did not resolve or the connection could not be made
    Timeout, // the connect time-out or the request time-out ran out
    Other,   // anything else (TLS, protocol, a malformed URL, the client shut down)
};

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string text) : kind(kind), text_(std::move(text)) {}

    ErrorKind kind = ErrorKind::Other;
    // The status code of the answer when the failure came after its head had arrived (a body
    // cut short, too slow or too large, for instance); none when no answer came at all.
    std::optional<unsigned> status;

    bool after_head() const noexcept { return status.has_value(); }

    // The display text, e.g. "Couldn't connect to server: Failed to connect ...".
    const std::string& message() const noexcept { return text_; }

private:
    std::string text_;
};

struct ClientOptions {
    // The User-Agent header sent on every request (the program's is in the configuration).
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};
    // A CA bundle to trust instead of the system's (tests with their own certificates).
    std::optional<std::filesystem::path> ca_file;
    // The largest response body taken; a larger one fails the request (ErrorKind::Other, the
    // text "the response body is larger than N bytes", the status of the head kept).
    std::optional<std::uint64_t> max_body;
    // A transfer slower than low_speed_limit bytes per second for low_speed_time fails
    // (ErrorKind::Timeout); 0 bytes: no such check. `timeout` 0: no limit on the whole request.
    std::uint64_t low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
};

class Client {
public:
    // Builds a client; fails when libcurl cannot be set up.
    static Result<std::shared_ptr<Client>, Error> create(ClientOptions options);
    ~Client(); // ends every transfer still running with ErrorKind::Other

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and resumes the caller on its own executor with the response or the
    // error. An HTTP error status is a response, not an error. A cancelled wait (`a || b`)
    // stops the transfer and answers the error "the request was cancelled".
    boost::asio::awaitable<Result<ClientResponse, Error>> send(ClientRequest request);
    boost::asio::awaitable<Result<ClientResponse, Error>> get(std::string url, Headers headers = {});

    // The same, blocking the calling thread (for synchronous callers and tests; never call it
    // on a runtime worker).
    Result<ClientResponse, Error> send_blocking(ClientRequest request);

    const ClientOptions& options() const noexcept;

    struct Engine;

private:
    explicit Client(std::shared_ptr<Engine> engine);
    std::shared_ptr<Engine> engine_;
};

// Lets Result<T, Error>::value() throw (a std::runtime_error with the text).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

} // namespace ks::http
