#pragma once
// The desktop sign-in through the system browser, as far as the frame starts it.
//
// Beginning a sign-in is not built yet: `request` ends at once.
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

namespace ks::desktop::sign_in {

// The task the main window's navigation policy starts for each refused navigation to the
// organization's /auth/login, with that URL whole.
boost::asio::awaitable<void> request(AppHandle app, ks::url::Url login);

} // namespace ks::desktop::sign_in
