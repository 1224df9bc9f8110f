// Kept sign-ins. The credential-store implementation and the restore are not built yet.
#include <ks/desktop/kept.hpp>

namespace ks::desktop::kept {

// Gives readable text for a StoreError; the fallback covers any value the switch does not name.
const char* message(StoreError error) noexcept {
    switch (error) {
    case StoreError::Unavailable: return "the credential store is not available";
    }
    return "unknown error";
}

// Every store operation here returns StoreError::Unavailable, whatever the origin or value.
ks::Result<std::optional<std::string>, StoreError> System::read(const ks::url::Url&) {
    return StoreError::Unavailable;
}

ks::Result<void, StoreError> System::keep(const ks::url::Url&, const std::string&) {
    return StoreError::Unavailable;
}

ks::Result<void, StoreError> System::forget(const ks::url::Url&) {
    return StoreError::Unavailable;
}

// Completes at once without touching the desktop or the address.
boost::asio::awaitable<void> restore(std::shared_ptr<Desktop>, ks::url::Url) {
    co_return;
}

} // namespace ks::desktop::kept
