#pragma once
// Sign-ins kept across restarts, one per organization, and their restore into the main window.
//
// Nothing here fails upward: each operation writes its own WARN line (target ks_desktop::kept)
// and then gives no value (`read`) or simply returns (`keep`, `forget`).
#include <ks/base/url.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ks::desktop {
struct Desktop;
}

namespace ks::desktop::kept {

// The kept-sign-in store, keyed by organization address. Usable from several threads at once.
// Its operations block until the credential store answers (bounded by a deadline), or until the
// person answers a prompt that it shows (bounded by minutes): callers run them on the blocking
// pool through the jobs below, never on the runtime or the GTK thread.
class Store {
public:
    virtual ~Store() = default;
    // The kept session value, or none: nothing kept, or it could not be read (WARN written).
    virtual std::optional<std::string> read(const ks::url::Url& origin) = 0;
    // Keeps (creates or replaces) the session value of an organization.
    virtual void keep(const ks::url::Url& origin, const std::string& session) = 0;
    // Removes the kept session value of an organization; nothing kept is no failure.
    virtual void forget(const ks::url::Url& origin) = 0;
};

// The store over the system's credential store (the Secret Service). No state of its own.
class System final : public Store {
public:
    std::optional<std::string> read(const ks::url::Url& origin) override;
    void keep(const ks::url::Url& origin, const std::string& session) override;
    void forget(const ks::url::Url& origin) override;
};

// Jobs on the desktop's blocking pool; each owns its store handle and texts for its run. The read
// gives only a value that the keep would take: one the session cookie carries as it is. Any
// other is unreadable (WARN "the kept sign-in could not be read") and stays kept.
boost::asio::awaitable<void> keep_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin, std::string session);
boost::asio::awaitable<std::optional<std::string>> read_kept_blocking(std::shared_ptr<Desktop> desktop,
                                                                      ks::url::Url origin);
boost::asio::awaitable<void> forget_kept_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin);

// Gives the main window the kept sign-in of the organization. Never fails towards the caller
// and never navigates the main window.
boost::asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, ks::url::Url origin);

} // namespace ks::desktop::kept
