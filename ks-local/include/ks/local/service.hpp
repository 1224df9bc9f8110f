#pragma once
// The local service for the agent: the one record through which the local API reaches the
// HTTP client, the session source, the connection to the current organization with its grant
// cache, the folder bindings, the Chrome bridge and the access token.
#include <ks/base/clock.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/url.hpp>
#include <ks/local/chrome.hpp>
#include <ks/local/folders.hpp>
#include <ks/local/grant.hpp>
#include <ks/local/session_source.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ks::local {

// The current organization. Apart from its grant cache it never changes: a new organization
// (or the same one given again) means a new Connection with an empty cache.
struct Connection {
    Connection(std::shared_ptr<ks::http::Client> c, ks::url::Url o, std::shared_ptr<SessionSource> s,
               std::shared_ptr<ks::clock::Clock> k)
        : client(std::move(c)), origin(std::move(o)), session(std::move(s)), clock(std::move(k)) {}

    std::shared_ptr<ks::http::Client> client;
    ks::url::Url origin; // the bare origin, its text ending in "/"
    std::shared_ptr<SessionSource> session;
    std::shared_ptr<ks::clock::Clock> clock;
    std::mutex grants_mutex;
    std::unordered_map<std::string, Cached> grants; // by the harness's whole session id
};

class Service {
public:
    Service(std::shared_ptr<ks::http::Client> client, std::shared_ptr<SessionSource> session,
            const std::filesystem::path& folders_path, std::shared_ptr<ks::clock::Clock> clock, std::string token);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::shared_ptr<ks::http::Client> client;
    const std::shared_ptr<SessionSource> session;
    const std::shared_ptr<ks::clock::Clock> clock;
    Folders folders;
    const std::shared_ptr<chrome::Bridge> bridge;
    // The local API's access token: 43 URL-safe base64 characters, only ever in memory.
    const std::string token;

    // The current connection, copied under the lock; none before the first set_origin.
    std::shared_ptr<Connection> connection() const;

private:
    friend void set_origin(Service&, ks::url::Url);
    mutable std::shared_mutex connection_mutex_;
    std::shared_ptr<Connection> connection_;
};

// Opens the service once per process: draws the access token from the operating system's
// random generator (the program stops when it fails), loads folders.json.
std::shared_ptr<Service> open_service(std::shared_ptr<ks::http::Client> client, std::shared_ptr<SessionSource> session,
                                      const std::filesystem::path& folders_path,
                                      std::shared_ptr<ks::clock::Clock> clock = ks::clock::system());

// Replaces the connection by a new one for this organization address, with an empty cache,
// also when the address is the same.
void set_origin(Service& service, ks::url::Url origin);

// The current organization address; none when none was ever given.
std::optional<ks::url::Url> current_origin(const Service& service);

// 32 bytes of the operating system's random generator as 43 URL-safe base64 characters.
std::string draw_token();

} // namespace ks::local
