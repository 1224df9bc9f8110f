#pragma once
// The local API for the harness on 127.0.0.1: the four routes, the caller check every handler
// runs first, and the JSON refusal body.
#include <ks/base/http_server.hpp>
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>
#include <ks/local/service.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ks::local::api {

// Where the harness finds the API and the token it must present.
struct Endpoint {
    ks::url::Url url; // "http://127.0.0.1:<port>/"
    std::string token;
};

// What every handler shares; never changes after the start.
struct ApiState {
    std::shared_ptr<Service> service;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system chooses and starts serving on `ex`. When it returns,
// the listener is bound: connections from then on are queued until accepted.
ks::Result<Endpoint, boost::system::error_code> start_api(std::shared_ptr<Service> service,
                                                          boost::asio::any_io_executor ex);

// Serves until the server fails; logs that failure.
boost::asio::awaitable<void> serve_api(std::shared_ptr<ks::http::Server> server);

// True when the request comes from the harness: the Host header names the listener exactly
// and the bearer token is the service's.
bool is_sidecar(const ApiState& state, const ks::http::Headers& headers);

// {"error":text} with that status.
ks::http::Response error_response(unsigned status, std::string_view text);

// One request through the routing and the handlers, as the server runs it (also the entry of
// the benchmarks and fuzz targets).
boost::asio::awaitable<ks::http::Response> handle_request(ApiState state, ks::http::Request request);

} // namespace ks::local::api
