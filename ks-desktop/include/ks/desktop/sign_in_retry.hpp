#pragma once
// The retry_sign_in command of the sign-in views.
//
// Beginning a sign-in is not built yet, so a retry of the current attempt cannot start a new
// one: the new attempt is counted and shown as failed. Without a current attempt the start page
// is shown; a stale attempt number is logged and ignored. It always answers null.
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace ks::desktop::sign_in {

boost::asio::awaitable<void> retry_sign_in(std::shared_ptr<Desktop> desktop, std::uint64_t attempt);

} // namespace ks::desktop::sign_in
