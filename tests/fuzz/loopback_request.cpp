// Raw bytes to the sign-in loopback server over a real socket: the request reading, routing
// and answer pages. "@@" in the input stands for the server's port, so that the Host check can
// pass. The input ends with the sending side shut, so the server must end the connection soon.
#include <ks/base/async.hpp>
#include <ks/base/http_server.hpp>
#include <ks/desktop/sign_in/loopback.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct World {
    World() {
        runtime.start();
        auto bound = ks::http::bind_loopback().value();
        port = bound.port();
        ks::async::spawn(runtime.executor(),
                         ks::desktop::sign_in::serve_loopback(std::move(bound),
                                                              ks::desktop::sign_in::loopback_router({nullptr, port})),
                         "loopback");
    }
    ks::async::Runtime runtime{1};
    std::uint16_t port = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string port = std::to_string(world.port);
    for (auto at = bytes.find("@@"); at != std::string::npos; at = bytes.find("@@", at + port.size()))
        bytes.replace(at, 2, port);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(world.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string_view left = bytes;
    while (!left.empty()) {
        const auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break; // the server may close early, after a 400 or 413
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // The whole input is there: answers and the close must follow without any wait for more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char sink[16384];
    for (;;) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) std::abort();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(ms)) <= 0) continue;
        const auto n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
    }
    ::close(fd);
    return 0;
}
