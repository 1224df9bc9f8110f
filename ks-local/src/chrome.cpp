/*
 * Implements the in-process side of the Chrome bridge. send_to_chrome filters and serializes a
 * message, then hands it to the link under link_mutex. collect_events long-polls the inbound queue
 * under inbound_mutex and drains it. run_host runs host_bridge on a single-threaded io_context
 * over standard input and output; host_bridge hands both descriptors back without reading from
 * them.
 */
#include "ks/local/chrome.hpp"

#include "ks/base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

namespace asio = boost::asio;

namespace ks::local::chrome {

bool is_linked(Bridge& bridge) {
    std::lock_guard lock(bridge.link_mutex);
    return bridge.link.has_value();
}

SendOutcome send_to_chrome(Bridge& bridge, const ks::json::Json& message) {
    if (!message.is_object()) return SendOutcome::NotAllowed;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return SendOutcome::NotAllowed;
    const auto& text = type->get_ref<const std::string&>();
    // Only objects whose "type" is the string "call" or "sessions" may be sent; anything else is
    // NotAllowed.
    if (text != "call" && text != "sessions") return SendOutcome::NotAllowed;

    // Compact, members in sorted key order (nlohmann::json keeps its objects sorted).
    std::string serialized = message.dump(-1, ' ', false, ks::json::Json::error_handler_t::replace);
    // The size is checked on the serialized text, before the lock is taken.
    if (serialized.size() > max_message) return SendOutcome::TooLarge;

    std::lock_guard lock(bridge.link_mutex);
    if (!bridge.link) return SendOutcome::NotLinked;
    // A link that reports failure counts as not linked.
    return (*bridge.link)(std::move(serialized)) ? SendOutcome::Sent : SendOutcome::NotLinked;
}

asio::awaitable<ks::json::OrderedJson> collect_events(Bridge& bridge, ks::clock::Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    // The ticket is drawn before the emptiness check, so the wait below is tied to notifications
    // from that point on.
    const auto ticket = bridge.notify.ticket();
    bool empty;
    {
        std::lock_guard lock(bridge.inbound_mutex);
        empty = bridge.inbound.empty();
    }
    // Whichever ends first, the sleep or the notification, ends the wait; the queue is then
    // drained as it stands, possibly empty.
    if (empty) co_await (clock.sleep(events_wait) || bridge.notify.wait(ticket));

    auto messages = ks::json::OrderedJson::array();
    {
        std::lock_guard lock(bridge.inbound_mutex);
        for (auto& m : bridge.inbound) messages.push_back(ks::json::OrderedJson(m));
        bridge.inbound.clear();
    }
    ks::json::OrderedJson answer;
    answer["linked"] = is_linked(bridge);
    answer["messages"] = std::move(messages);
    co_return answer;
}

asio::awaitable<void> host_bridge(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                                  std::string_view, const std::filesystem::path&) {
    // The streams belong to the process: give them back untouched rather than closing them.
    if (input.is_open()) input.release();
    if (output.is_open()) output.release();
    co_return;
}

int run_host(std::string_view origin, const std::filesystem::path& link_path) {
    try {
        asio::io_context runtime(1);
        asio::posix::stream_descriptor input(runtime), output(runtime);
        boost::system::error_code ec;
        input.assign(STDIN_FILENO, ec);
        // Assignment errors are ignored; host_bridge then finds the descriptor closed and skips
        // it.
        output.assign(STDOUT_FILENO, ec);
        asio::co_spawn(runtime, host_bridge(std::move(input), std::move(output), origin, link_path), asio::detached);
        runtime.run();
    } catch (...) {
        // Any exception from setting up or running the context ends the host with status 1.
        return 1;
    }
    return 0;
}

} // namespace ks::local::chrome
