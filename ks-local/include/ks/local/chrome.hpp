#pragma once
// The Chrome bridge: the desktop side of a link to a browser extension (a link, a queue of
// the extension's messages, a wake-up for collectors) and the native-messaging host mode.
// No extension is ever linked here: the routes answer as if none is.
#include <ks/base/async.hpp>
#include <ks/base/clock.hpp>
#include <ks/base/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::local::chrome {

// The sending end of a link to the extension: hands one serialized message over and answers
// false when the other end is gone.
using Link = std::function<bool(std::string message)>;

struct Bridge {
    // Told of every queued message; collectors take a ticket before they look at the queue.
    ks::async::Notifier notify;
    std::mutex link_mutex;
    std::optional<Link> link;
    std::mutex inbound_mutex;
    std::deque<ks::json::Json> inbound;
};

enum class [[nodiscard]] SendOutcome{NotLinked, NotAllowed, TooLarge, Sent};

// Largest message, in bytes of its compact serialization, that goes to the extension.
inline constexpr std::size_t max_message = 1'048'576;
// How long a collector waits for messages when none are queued.
inline constexpr std::chrono::seconds events_wait{25};

bool is_linked(Bridge& bridge);
// Checks shape ("type" is "call" or "sessions"), size and link, in that order.
SendOutcome send_to_chrome(Bridge& bridge, const ks::json::Json& message);
// The answer of one collector: {"linked":…,"messages":[…]} after the wait (or at once when
// messages are queued).
boost::asio::awaitable<ks::json::OrderedJson> collect_events(Bridge& bridge, ks::clock::Clock& clock);

// The host mode's exchange with the browser: releases both streams without reading or
// writing anything.
boost::asio::awaitable<void> host_bridge(boost::asio::posix::stream_descriptor input,
                                         boost::asio::posix::stream_descriptor output, std::string_view origin,
                                         const std::filesystem::path& link_path);
// Runs host_bridge on a single-thread runtime of its own; the process's exit code.
int run_host(std::string_view origin, const std::filesystem::path& link_path);

} // namespace ks::local::chrome
