// Raw bytes to the sign-in loopback server over a real socket: the request reading, routing
// and answer pages. "@@" in the input stands for the server's port, so that the Host check can
// pass. The input ends with the sending side shut, so the server must end the connection soon.
#include "harness.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_server.hpp>
#include <ks/desktop/sign_in/loopback.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The client shuts its sending side first, so each connection's local address and port wait
// out TIME_WAIT (a minute) after the server closes: at libFuzzer's pace more connections than
// one address has ephemeral ports. The connections come in turn from this many addresses of
// 127.0.1.0/24; the server listens on 127.0.0.1 and takes them all.
constexpr std::uint32_t source_addresses = 64;

struct World {
    World() {
        runtime.start();
        auto bound = ks::http::bind_loopback();
        if (!bound) ks::fuzz::harness_failed("the loopback server cannot listen: " + bound.error().message());
        port = bound->port();
        ks::async::spawn(runtime.executor(),
                         ks::desktop::sign_in::serve_loopback(std::move(*bound),
                                                              ks::desktop::sign_in::loopback_router({nullptr, port})),
                         "loopback");
    }
    ks::async::Runtime runtime{1};
    std::uint16_t port = 0;
    std::uint32_t connections = 0;
};

// Waits up to the deadline for the socket to be ready for `events`; false when it is not.
// A signal (libFuzzer's timer) only interrupts the wait.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(ms));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) ks::fuzz::harness_failed("poll()", errno);
    }
}

// A connected socket to the server, from the next source address; a failure is the harness's.
int connect_to(World& world) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ks::fuzz::harness_failed("socket()", errno);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000101u + world.connections++ % source_addresses);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        ks::fuzz::harness_failed("bind() to a loopback source address", errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(world.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    // An interrupted connect goes on by itself: its own outcome counts.
    int error = errno;
    if (error == EINTR) {
        error = ETIMEDOUT;
        if (wait_for(fd, POLLOUT, Clock::now() + std::chrono::seconds(3))) {
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
        if (error == 0) return fd;
    }
    ks::fuzz::harness_failed("connect() to the loopback server", error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string port = std::to_string(world.port);
    for (auto at = bytes.find("@@"); at != std::string::npos; at = bytes.find("@@", at + port.size()))
        bytes.replace(at, 2, port);

    const int fd = connect_to(world);
    std::string_view left = bytes;
    while (!left.empty()) {
        const auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the server may close early, after a 400 or 413
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // The whole input is there: answers and the close must follow without any wait for more.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    char sink[16384];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) std::abort();
        const auto n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
    return 0;
}
