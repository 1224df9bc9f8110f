#pragma once
// The retry_sign_in command of the sign-in views.
//
// With the current attempt number it starts the attempt over from its login URL under a new
// number (the window goes back to the organization when it is signed in already); without a
// current attempt it shows the start page; a stale number is logged and ignored. The page's
// call is answered null in every case.
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace ks::desktop::sign_in {

boost::asio::awaitable<void> retry_sign_in(std::shared_ptr<Desktop> desktop, std::uint64_t attempt);

} // namespace ks::desktop::sign_in
