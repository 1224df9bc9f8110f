#include "tls_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ks::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes each awaited operation yield its error code with the result instead of throwing, so every
// failure is handled by a branch.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Both ends of one relayed connection; either direction that ends closes both.
struct Pair {
    Pair(asio::ssl::stream<tcp::socket> o, tcp::socket i) : outside(std::move(o)), inside(std::move(i)) {}
    asio::ssl::stream<tcp::socket> outside;
    tcp::socket inside;
    // Closes the TCP sockets under the TLS stream without a TLS shutdown. Errors are ignored
    // because the other pump may have closed them already.
    void close() {
        boost::system::error_code ignored;
        inside.close(ignored);
        outside.next_layer().close(ignored);
    }
};

// Templated because one direction reads the TLS stream and writes the plain socket, and the other
// does the reverse.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Pair> pair, From& from, To& to) {
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
        // Bytes read are forwarded before ec is checked, so data that arrives with an error such
        // as end of stream still reaches the other side.
        if (n > 0) {
            auto [written, size] = co_await asio::async_write(to, asio::buffer(buffer, n), as_tuple);
            (void)size;
            // A failed write ends this direction just as a failed read does.
            if (written) break;
        }
        if (ec) break;
    }
    // Closing both sockets makes the opposite pump's pending read fail, so it ends too, and the
    // last shared_ptr frees the Pair.
    pair->close();
}

asio::awaitable<void> relay(asio::ssl::stream<tcp::socket> outside, std::uint16_t upstream) {
    // On a failed handshake the coroutine returns and outside is destroyed, so no upstream
    // connection is ever made.
    auto [handshake] = co_await outside.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (handshake) co_return;
    tcp::socket inside(outside.get_executor());
    auto [connect] = co_await inside.async_connect({asio::ip::make_address_v4("127.0.0.1"), upstream}, as_tuple);
    if (connect) co_return;
    auto pair = std::make_shared<Pair>(std::move(outside), std::move(inside));
    // Both pumps run on the executor the accepted socket came from, the single io_context.
    auto ex = pair->inside.get_executor();
    asio::co_spawn(ex, pump(pair, pair->outside, pair->inside), asio::detached);
    asio::co_spawn(ex, pump(pair, pair->inside, pair->outside), asio::detached);
}

} // namespace

struct TlsFront::Impl {
    std::filesystem::path dir;
    std::filesystem::path ca;
    std::uint16_t port = 0;
    // One context serves all connections; the constructor loads the certificate and key before the
    // accept loop starts.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t upstream = 0;
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Any accept error ends the loop, and no further connections are taken.
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (ec) co_return;
            asio::co_spawn(io, relay(asio::ssl::stream<tcp::socket>(std::move(socket), tls), upstream), asio::detached);
        }
    }
};

TlsFront::TlsFront(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
    // The counter is shared by every front in the process, so together with the pid each front
    // gets its own folder, e.g. ks-tls-front-4242-1 for the second front in process 4242.
    static std::atomic<int> made{0};
    impl_->upstream = upstream_port;
    impl_->dir = std::filesystem::temp_directory_path() /
                 ("ks-tls-front-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::filesystem::create_directories(impl_->dir);
    impl_->ca = impl_->dir / "cert.pem";
    const auto cert = impl_->ca.string();
    const auto key = (impl_->dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    // std::system returns nonzero when the command fails or cannot run, and the constructor then
    // throws.
    if (std::system(make.c_str()) != 0) throw std::runtime_error("the test certificate could not be made");
    impl_->tls.use_certificate_chain_file(cert);
    impl_->tls.use_private_key_file(key, asio::ssl::context::pem);
    const tcp::endpoint local{asio::ip::make_address_v4("127.0.0.1"), 0};
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    impl_->acceptor.listen();
    // The chosen port is stored once, so port() never touches the acceptor again.
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The thread holds a raw Impl pointer, which stays valid because the destructor joins before
    // impl_ is released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsFront::~TlsFront() {
    impl_->io.stop();
    impl_->thread.join();
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(impl_->dir, ignored);
}

std::uint16_t TlsFront::port() const noexcept {
    return impl_->port;
}

std::string TlsFront::origin() const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/";
}

const std::filesystem::path& TlsFront::ca_file() const noexcept {
    return impl_->ca;
}

} // namespace ks::test
