// Giving a kept sign-in back to the main window. Not built yet: returns at once.
#include <ks/desktop/sign_in/kept.hpp>

namespace ks::desktop::kept {

boost::asio::awaitable<void> restore(std::shared_ptr<Desktop>, ks::url::Url) { co_return; }

} // namespace ks::desktop::kept
