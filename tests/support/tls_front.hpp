#pragma once
// An https front for a plain-http test server on this computer: TLS on 127.0.0.1 with a
// throwaway self-signed certificate for that address (made with the openssl program), each
// connection relayed, decrypted, to the server's port. Clients trust it through ca_file().
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ks::test {

class TlsFront {
public:
    // Starts listening at once; throws when the certificate cannot be made or nothing listens.
    explicit TlsFront(std::uint16_t upstream_port);
    ~TlsFront(); // stops the relay and removes the certificate
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const noexcept;
    // "https://127.0.0.1:PORT/"
    std::string origin() const;
    // The certificate, to be trusted as the only authority.
    const std::filesystem::path& ca_file() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ks::test
