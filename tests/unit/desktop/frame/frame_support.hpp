#pragma once
// Helpers of the frame tests: a Desktop over the fake shell, a raw HTTP exchange, waiting.
#include "desktop_parts.hpp"
#include "fake_shell.hpp"
#include "parsed_url.hpp"
#include "poll.hpp"

#include <ks/desktop/desktop.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace frame_test {

using ks::test::url;

// A Desktop without service or client, for the helpers that only steer windows.
inline std::shared_ptr<ks::desktop::Desktop> make_desktop(std::shared_ptr<ks::test::FakeApp> app,
                                                          std::optional<ks::url::Url> address = std::nullopt) {
    auto desktop = ks::test::build_desktop({.app = app, .address = std::move(address)});
    EXPECT_TRUE(app->manage(desktop));
    return desktop;
}

// Waits up to two seconds for the condition.
[[nodiscard]] inline bool eventually(const std::function<bool()>& condition) {
    return ks::test::poll_until(condition, std::chrono::seconds(2), std::chrono::milliseconds(5));
}

struct RawAnswer {
    unsigned status = 0;
    std::string head; // status line and headers
    std::string body;
};

// Sends the request text as it is to 127.0.0.1:port and reads the answer to the end.
inline RawAnswer exchange(std::uint16_t port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string all;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(all), ec);
    RawAnswer answer;
    const auto split = all.find("\r\n\r\n");
    answer.head = all.substr(0, split);
    answer.body = split == std::string::npos ? "" : all.substr(split + 4);
    if (all.size() > 12) answer.status = static_cast<unsigned>(std::stoul(all.substr(9, 3)));
    return answer;
}

} // namespace frame_test
