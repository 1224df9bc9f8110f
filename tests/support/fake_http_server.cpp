/*
 * Implements FakeHttpServer by running a ks::http::Server on a private io_context that one
 * background thread drives. Every request reaches Impl::answer through the router's fallback,
 * which records it and looks up a handler by exact method and path under one mutex. Because of
 * that mutex, a test may set answers and read records from its own thread while requests are being
 * served. The destructor stops the server, lets the loop end and joins the thread before Impl is
 * destroyed.
 */
#include "fake_http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ks::test {

namespace asio = boost::asio;
using ks::http::Request;
using ks::http::Response;

struct FakeHttpServer::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while there is briefly no work, so the thread stays up until
    // the destructor resets the guard.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::shared_ptr<ks::http::Server> server;
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::function<Reply(const Request&)>> answers;
    std::vector<Recorded> recorded;

    asio::awaitable<Response> answer(Request req) {
        std::function<Reply(const Request&)> handler;
        {
            std::lock_guard lock(mutex);
            // Recorded before the lookup, so a request that ends in the 404 below is counted too.
            recorded.push_back(Recorded{req.method, req.target, req.path, req.query, req.headers, req.body});
            auto it = answers.find({req.method, req.path});
            // The handler is copied out and called after the lock is released, so a handler may
            // itself call on(), count() or requests() without blocking on this mutex.
            if (it != answers.end()) handler = it->second;
        }
        if (!handler) co_return Response{404, {}, ""};
        Reply reply = handler(req);
        if (reply.delay.count() > 0) {
            // The timer suspends only this coroutine on the shared io_context, so other
            // connections go on being answered during the delay.
            asio::steady_timer timer(io, reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Response{reply.status, std::move(reply.headers), std::move(reply.body)};
    }
};

FakeHttpServer::FakeHttpServer(ks::http::ServerOptions options) : impl_(std::make_unique<Impl>()) {
    ks::http::Router router;
    // A raw pointer is enough for the lambdas because the destructor joins the thread before impl_
    // is destroyed.
    Impl* impl = impl_.get();
    router.fallback([impl](Request req) { return impl->answer(std::move(req)); });
    auto server = ks::http::Server::bind(impl_->io.get_executor(), std::move(router), options);
    // Throws before any thread is started, so a failed bind leaves nothing to stop.
    if (!server) throw std::runtime_error("the fake HTTP server could not listen: " + server.error().message());
    impl_->server = *server;
    impl_->port = impl_->server->port();
    impl_->server->start();
    impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Order matters: the server stops first, the guard is released so run() can return, the loop
    // is stopped to drop pending work such as delay timers, and only then is the thread joined.
    stop();
    impl_->guard.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
    // Each request gets its own copy of the same fixed Reply.
    on(std::move(method), std::move(path), [reply](const Request&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, std::function<Reply(const Request&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::clear_answers() {
    std::lock_guard lock(impl_->mutex);
    impl_->answers.clear();
}

std::uint16_t FakeHttpServer::port() const noexcept {
    return impl_->port;
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

std::size_t FakeHttpServer::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // Only exact method and path count; the query is ignored, so "/a?x=1" and "/a?x=2" add up
    // together.
    for (const auto& r : impl_->recorded)
        if (r.method == method && r.path == path) ++n;
    return n;
}

std::vector<Recorded> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy, so the caller's snapshot does not change as later requests arrive.
    return impl_->recorded;
}

std::vector<Recorded> FakeHttpServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Recorded> out;
    for (const auto& r : impl_->recorded)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

void FakeHttpServer::stop() {
    if (impl_->server) impl_->server->stop();
}

} // namespace ks::test
