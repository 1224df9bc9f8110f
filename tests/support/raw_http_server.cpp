/*
 * Runs one io_context on its own thread. An accept loop there spawns one coroutine per connection.
 * Each coroutine reads the request head up to the blank line and any Content-Length body, counts
 * the request, and writes the fixed answer. It then optionally streams filler, and finally shuts
 * the socket down or parks it in held. The constructors fill Impl before start(), so the
 * coroutines see the settings. The counters are atomics because the test thread reads them while
 * the server thread writes them.
 */
#include "raw_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <list>
#include <optional>
#include <thread>

namespace ks::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The Content-Length of a request head, 0 without one.
std::size_t content_length(std::string_view head) {
    // Lowercases a copy so the header name matches in any case the client sends, e.g.
    // "Content-Length: 12" becomes "content-length: 12".
    std::string lower(head);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // The leading "\r\n" anchors the match at the start of a header line, so a name that merely
    // ends in content-length is not taken.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of "\r\ncontent-length:". stoul skips the space and stops at the "\r" that
    // ends the value, so "\r\ncontent-length: 12\r\n" gives 12; a value without digits makes stoul
    // throw.
    return std::stoul(lower.substr(at + 17));
}

} // namespace

struct RawHttpServer::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending; the destructor resets it before
    // stopping.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    // Port 0 lets the system pick a free loopback port; port() reads the chosen one back.
    tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::string answer;
    After after = After::Close;
    // Keeping the socket alive here is what keeps the client's connection open until the server is
    // destroyed.
    std::list<tcp::socket> held; // touched on the server's thread only
    std::optional<Stream> stream;
    std::atomic<std::size_t> requests{0};
    std::atomic<std::uint64_t> streamed{0};
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string in;
        const auto end =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
        // end includes the blank line, and read_until may already have read past it into the body.
        const auto length = content_length(std::string_view(in).substr(0, end));
        // Reads only the body bytes still missing: with end 100, length 50 and in.size() 120, it
        // reads exactly 30 more.
        if (in.size() < end + length)
            co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                      asio::transfer_exactly(end + length - in.size()), asio::use_awaitable);
        // Counted before the answer is written, so the request shows in requests() even if the
        // write fails.
        ++requests;
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        // stream_filler returns only when a write fails, so a streamed connection is parked
        // afterwards.
        if (stream) co_await stream_filler(socket);
        if (after == After::Hold)
            held.push_back(std::move(socket));
        else
            socket.shutdown(tcp::socket::shutdown_both);
    }

    asio::awaitable<void> stream_filler(tcp::socket& socket) {
        // One piece of 'x' bytes is reused for every write.
        const std::string piece(stream->piece, 'x');
        asio::steady_timer timer(io);
        for (;;) {
            boost::system::error_code ec;
            // With redirect_error, the write reports failure in ec instead of throwing; the bytes
            // it moved are still added.
            streamed +=
                co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return; // the client went away
            // A zero pause writes pieces back to back with no timer.
            if (stream->pause.count() > 0) {
                timer.expires_after(stream->pause);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    }

    void start() {
        asio::co_spawn(io, accept(), asio::detached);
        // This thread is the only one running io, so every coroutine and the held list stay on it.
        thread = std::thread([this] { io.run(); });
    }

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

RawHttpServer::RawHttpServer(std::string answer, After after) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    impl_->after = after;
    impl_->start();
}

RawHttpServer::RawHttpServer(std::string answer, Stream stream) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    impl_->after = After::Hold;
    impl_->stream = stream;
    impl_->start();
}

// Dropping the guard and stopping io make run() return. Joining before Impl is destroyed keeps the
// thread off members being torn down.
RawHttpServer::~RawHttpServer() {
    impl_->guard.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t RawHttpServer::port() const noexcept {
    return impl_->acceptor.local_endpoint().port();
}

std::string RawHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::string RawHttpServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

std::size_t RawHttpServer::requests() const noexcept {
    return impl_->requests;
}

std::uint64_t RawHttpServer::streamed() const noexcept {
    return impl_->streamed;
}

} // namespace ks::test
