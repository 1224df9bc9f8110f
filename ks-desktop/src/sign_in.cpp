// The sign-in request task. Beginning a sign-in is not built yet.
#include <ks/desktop/sign_in.hpp>

namespace ks::desktop::sign_in {

boost::asio::awaitable<void> request(AppHandle, ks::url::Url) {
    co_return;
}

} // namespace ks::desktop::sign_in
