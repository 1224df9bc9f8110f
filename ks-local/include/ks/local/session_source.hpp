#pragma once
// The one-operation interface through which the local service reads the main window's
// session: the value of its session cookie for an organization.
#include <ks/base/url.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace ks::local {

class SessionSource {
public:
    virtual ~SessionSource() = default;

    // The session token for the organization at `origin`, or nothing. Nothing also when
    // `origin` is no longer the organization the window is connected to, so that a caller
    // holding an older organization never receives the session of the current one.
    // Every problem comes out as nothing; there is no other failure.
    virtual boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url& origin) = 0;
};

} // namespace ks::local
