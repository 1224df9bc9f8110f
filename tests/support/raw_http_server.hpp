#pragma once
// A server on 127.0.0.1 that answers every connection with the same bytes, for answers that a
// well-behaved HTTP server never gives: a body cut short, a head that never ends, a body that
// stalls. It reads the request (its head and a Content-Length body), writes the bytes, and then
// closes the connection or holds it open until the server is destroyed, or streams a body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ks::test {

class RawHttpServer {
public:
    enum class After { Close, Hold };

    // Filler bytes written after the answer without end, in pieces with a pause between them,
    // until the client goes away.
    struct Stream {
        std::size_t piece = 64 * 1024;
        std::chrono::milliseconds pause{0};
    };

    explicit RawHttpServer(std::string answer, After after = After::Close);
    RawHttpServer(std::string answer, Stream stream);
    ~RawHttpServer(); // closes every connection and stops the thread
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string base_url() const;
    std::string url(std::string_view path) const;
    // Requests read so far.
    std::size_t requests() const noexcept;
    // Filler bytes written to the connections so far.
    std::uint64_t streamed() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ks::test
