/*
 * Sets up the local service: a random token guards the local API, the folder bindings are read
 * once when the Service is built, and the connection to the current origin can be swapped at run
 * time. Readers take the connection under a shared lock and keep their own reference, so
 * set_origin can replace it while calls on the old one finish.
 */
#include "ks/local/service.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ks::local {

// Draws 32 bytes from the kernel and returns them as unpadded base64url, 43 characters. Any
// failure other than an interruption ends the process, because there would be no token to guard
// with.
std::string draw_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without it the local API could not be guarded: the start must not go on.
            std::fprintf(stderr, "the operating system's random generator is available: %s (os error %d)\n",
                         std::strerror(errno), errno);
            std::abort();
        }
        // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
        // stopped.
        got += static_cast<std::size_t>(n);
    }
    std::array<unsigned char, 48> encoded{};
    // 32 bytes encode to 44 characters ending in one '=', plus a terminating NUL, which fits in
    // the 48 reserved.
    const int n = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    // Both buffers are wiped so that the secret does not linger on the stack.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    std::string token;
    token.reserve(43);
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(encoded[static_cast<std::size_t>(i)]);
        if (c == '=') break;
        // '+' and '/' become '-' and '_', and the padding is dropped at the loop's break, so the
        // token fits in a URL.
        token += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return token;
}

Service::Service(std::shared_ptr<ks::http::Client> client_, std::shared_ptr<SessionSource> session_,
                 const std::filesystem::path& folders_path, std::shared_ptr<ks::clock::Clock> clock_,
                 std::string token_)
    : client(std::move(client_)), session(std::move(session_)), clock(std::move(clock_)),
      folders(load_folders(folders_path)), bridge(std::make_shared<chrome::Bridge>()), token(std::move(token_)) {}

std::shared_ptr<Connection> Service::connection() const {
    std::shared_lock lock(connection_mutex_);
    // Returns a copy of the pointer, so the caller keeps this connection alive even if set_origin
    // replaces it meanwhile. The pointer is null before the first set_origin.
    return connection_;
}

std::shared_ptr<Service> open_service(std::shared_ptr<ks::http::Client> client, std::shared_ptr<SessionSource> session,
                                      const std::filesystem::path& folders_path,
                                      std::shared_ptr<ks::clock::Clock> clock) {
    auto token = draw_token();
    return std::make_shared<Service>(std::move(client), std::move(session), folders_path, std::move(clock),
                                     std::move(token));
}

void set_origin(Service& service, ks::url::Url origin) {
    // Built before the lock is taken, so readers are blocked only for the swap itself.
    auto next = std::make_shared<Connection>(service.client, std::move(origin), service.session, service.clock);
    std::unique_lock lock(service.connection_mutex_);
    // The previous connection (and its cache) goes here when nothing else holds it.
    service.connection_ = std::move(next);
}

std::optional<ks::url::Url> current_origin(const Service& service) {
    auto connection = service.connection();
    if (!connection) return std::nullopt;
    return connection->origin;
}

} // namespace ks::local
