// Kept sign-ins. The credential-store implementation is not built yet: nothing is kept.
#include <ks/desktop/sign_in/kept.hpp>

#include <ks/base/async.hpp>
#include <ks/desktop/desktop.hpp>

namespace ks::desktop::kept {

// read always answers nothing, so no kept session is ever found.
std::optional<std::string> System::read(const ks::url::Url&) { return std::nullopt; }

// keep, like forget below, does nothing.
void System::keep(const ks::url::Url&, const std::string&) {}

void System::forget(const ks::url::Url&) {}

boost::asio::awaitable<void> keep_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin,
                                           std::string session) {
    // The store pointer is copied into each job so the store stays alive while the job runs on the
    // blocking pool.
    auto store = desktop->kept;
    // origin and session move into the job, which runs apart from this coroutine.
    auto job = [store, origin = std::move(origin), session = std::move(session)] { store->keep(origin, session); };
    co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

boost::asio::awaitable<std::optional<std::string>> read_kept_blocking(std::shared_ptr<Desktop> desktop,
                                                                      ks::url::Url origin) {
    auto store = desktop->kept;
    auto job = [store, origin = std::move(origin)] { return store->read(origin); };
    co_return co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

boost::asio::awaitable<void> forget_kept_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin) {
    auto store = desktop->kept;
    auto job = [store, origin = std::move(origin)] { store->forget(origin); };
    co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

} // namespace ks::desktop::kept
