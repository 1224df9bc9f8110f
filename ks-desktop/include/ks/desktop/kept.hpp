#pragma once
// Sign-ins kept across restarts, one per organization, and their restore into the main window.
//
// The credential-store implementation and the restore are not built yet: `System` has no
// store behind it (every operation reports `Unavailable`) and `restore` returns at once.
#include <ks/base/result.hpp>
#include <ks/base/url.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ks::desktop {
struct Desktop;
}

namespace ks::desktop::kept {

enum class StoreError { Unavailable };
const char* message(StoreError error) noexcept;

// The kept-sign-in store, keyed by organization address. Its operations block: callers run
// them on the blocking pool.
class Store {
public:
    virtual ~Store() = default;
    virtual std::string debug_text() const = 0;
    virtual ks::Result<std::optional<std::string>, StoreError> read(const ks::url::Url& origin) = 0;
    virtual ks::Result<void, StoreError> keep(const ks::url::Url& origin, const std::string& session) = 0;
    virtual ks::Result<void, StoreError> forget(const ks::url::Url& origin) = 0;
};

// The store over the system's credential store. No fields.
class System final : public Store {
public:
    std::string debug_text() const override { return "System"; }
    ks::Result<std::optional<std::string>, StoreError> read(const ks::url::Url& origin) override;
    ks::Result<void, StoreError> keep(const ks::url::Url& origin, const std::string& session) override;
    ks::Result<void, StoreError> forget(const ks::url::Url& origin) override;
};

// Gives the main window the kept sign-in of the organization. Never fails towards the caller
// and never navigates the main window. Not built yet: returns at once.
boost::asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, ks::url::Url origin);

} // namespace ks::desktop::kept
