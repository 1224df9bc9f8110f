#include "ks/local/sidecar.hpp"

#include <ks/base/log.hpp>
#include <ks/base/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <system_error>

namespace ks::local::sidecar {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The text between leading and trailing white space (Unicode White_Space); the text is UTF-8.
std::string_view trim(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        auto c = ks::utf8::decode(text, i);
        if (!c) return text; // not reached: lines are checked before
        if (!ks::utf8::white_space(*c)) {
            if (first == text.size()) first = at;
            last = i;
        }
    }
    if (first == text.size()) return {};
    return text.substr(first, last - first);
}

// The address of a ready line, or the text that is not one.
ks::Result<ks::url::Url, std::string> ready_address(std::string_view line) {
    const std::string text(trim(line.substr(ready_prefix.size())));
    auto url = ks::url::Url::parse(text);
    if (!url || url->host() != "127.0.0.1") return text;
    return *url;
}

// Logs each line until the end of the output, a read error or a line that is not UTF-8.
asio::awaitable<void> log_lines(ks::process::LineReader& reader) {
    for (;;) {
        auto line = co_await reader.read_line();
        if (!line || !*line || !ks::utf8::valid(**line)) co_return;
        KS_DEBUG(log_target, **line);
    }
}

// Returns output_drain after the harness ended.
asio::awaitable<void> drain_after_end(ks::async::WatchReceiver<bool> ended, std::shared_ptr<ks::clock::Clock> clock) {
    co_await wait_ended(std::move(ended));
    co_await clock->sleep(output_drain);
}

} // namespace

std::string StartError::message() const {
    switch (kind_) {
    case Kind::Io: return "the harness could not be started: " + error_.message();
    case Kind::StoppedEarly: return "the harness stopped before it was ready";
    case Kind::NotReady:
        return fmt::format("the harness was not ready within {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
    case Kind::BadAddress: return "the harness printed an address that is not one: " + text_;
    }
    return {};
}

std::vector<std::string> harness_args(const std::filesystem::path& harness) {
    if (is_file(harness / "dist" / "desktop-main.js")) return {"dist/desktop-main.js"};
    return {"--import", "tsx/esm", "kestrune/src/desktop-main.ts"};
}

std::vector<std::string> harness_environment(const Spec& spec, std::vector<std::string> env) {
    ks::process::set_variable(env, "KESTRUNE_DESKTOP_API", spec.api.href());
    ks::process::set_variable(env, "KESTRUNE_GATEWAY_URL", spec.gateway.href());
    ks::process::set_variable(env, "TVQ_HOME", spec.home.native());
    ks::process::set_variable(env, "TVQ_TELEMETRY_DISABLED", "1");
    return env;
}

std::string status_text(const ks::process::ExitStatus& status) {
    if (!status.exited) return fmt::format("signal: {}", status.signal);
    const auto code = static_cast<std::uint32_t>(status.code);
    if (code & 0x8000'0000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", status.code);
}

asio::awaitable<ks::Result<Harness, StartError>> start_harness(Spec spec, std::shared_ptr<ks::clock::Clock> clock) {
    std::error_code made;
    std::filesystem::create_directories(spec.home, made);
    if (made) co_return StartError::io(error_code(made.value(), boost::system::system_category()));

    // The process layer reads an empty working folder as "ours"; here it names no folder.
    if (spec.harness.empty()) co_return StartError::io(error_code(ENOENT, boost::system::system_category()));

    ks::process::Options options;
    options.program = spec.node;
    options.args = harness_args(spec.harness);
    options.working_dir = spec.harness;
    options.environment = harness_environment(spec, ks::process::current_environment());

    auto ex = co_await asio::this_coro::executor;
    auto spawned = ks::process::spawn(ex, options);
    if (!spawned) co_return StartError::io(spawned.error());
    // From here on, returning early gives up the child, which kills and reaps it; it is
    // declared last so that it goes first, before its input closes under it.
    ks::process::Stdin input = std::move(spawned->in);
    ks::process::LineReader reader = std::move(spawned->out);
    ks::process::Child child = std::move(spawned->child);

    std::string token_line = spec.token + "\n";
    const error_code wrote = co_await input.write_all(std::move(token_line));
    if (wrote == asio::error::broken_pipe) co_return StartError::stopped_early();
    if (wrote) co_return StartError::io(wrote);

    const auto deadline = clock->now() + spec.ready;
    std::optional<ks::url::Url> address;
    while (!address) {
        const auto left = deadline - clock->now();
        if (left <= Clock::duration::zero()) co_return StartError::not_ready(spec.ready);
        auto read = reader.read_line();
        auto timeout = clock->sleep(left);
        auto first = co_await (std::move(read) || std::move(timeout));
        if (first.index() == 1) co_return StartError::not_ready(spec.ready);
        auto& line = std::get<0>(first);
        if (!line) co_return StartError::io(line.error());
        if (!*line) co_return StartError::stopped_early();
        const std::string& text = **line;
        if (!ks::utf8::valid(text)) co_return StartError::io(error_code(EILSEQ, boost::system::system_category()));
        if (text.size() >= ready_prefix.size() && text.starts_with(ready_prefix)) {
            auto parsed = ready_address(text);
            if (!parsed) co_return StartError::bad_address(std::move(parsed.error()));
            address = std::move(*parsed);
        } else {
            KS_DEBUG(log_target, text);
        }
    }

    auto [stop_sender, stop_receiver] = ks::async::oneshot<std::monostate>();
    auto [ended_sender, ended_receiver] = ks::async::watch<bool>(false);
    ks::async::spawn(ex, log_harness_output(std::move(reader), ended_receiver, std::move(clock)), "log_harness_output");
    ks::async::spawn(ex, watch_harness(std::move(child), std::move(stop_receiver), std::move(ended_sender)),
                     "watch_harness");
    Harness harness{std::move(stop_sender), std::move(*address), std::move(input), std::move(ended_receiver)};
    co_return harness;
}

asio::awaitable<void> stop_harness(Harness harness, Clock::duration wait, ks::clock::Clock& clock) {
    if (harness.input) harness.input->close();
    harness.input.reset();
    if (harness.ended.get()) co_return;
    auto ended = wait_ended(harness.ended);
    auto timeout = clock.sleep(wait);
    auto first = co_await (std::move(ended) || std::move(timeout));
    if (first.index() == 1) {
        // False only when the watcher has ended already; the wait below then returns at once.
        if (harness.stop) (void)harness.stop->send(std::monostate{});
        harness.stop.reset();
        co_await wait_ended(harness.ended);
    }
}

asio::awaitable<void> log_harness_output(ks::process::LineReader reader, ks::async::WatchReceiver<bool> ended,
                                         std::shared_ptr<ks::clock::Clock> clock) {
    // One race for the whole output, not one per line: the reading goes on at the pace of a
    // plain read until the output ends or the drain after the harness's end is over, which
    // cancels the read waiting on the pipe. Both sides run on one strand, so that cancellation
    // never meets the reader on another worker.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto both = log_lines(reader) || drain_after_end(std::move(ended), std::move(clock));
    (void)co_await asio::co_spawn(strand, std::move(both), asio::use_awaitable);
    reader.close();
}

asio::awaitable<void> watch_harness(ks::process::Child child, ks::async::OneshotReceiver<std::monostate> stop,
                                    ks::async::WatchSender<bool> ended) {
    auto exit = child.wait();
    auto request = stop.receive();
    auto first = co_await (std::move(exit) || std::move(request));
    if (first.index() == 0) {
        auto& status = std::get<0>(first);
        if (status)
            KS_INFO(log_target, "the harness ended", {"status", status_text(*status)});
        else
            KS_WARN(log_target, "the harness could not be waited for", {"err", status.error().message()});
    } else if (!child.kill()) {
        // The forced end is neither logged nor reported, and neither is its wait.
        (void)co_await child.wait();
    }
    ended.send(true);
    { ks::process::Child gone = std::move(child); }
    ended.close();
}

asio::awaitable<void> wait_ended(ks::async::WatchReceiver<bool> ended) {
    auto is_true = [](bool value) { return value; };
    (void)co_await ended.wait_for(is_true); // false means the watcher is gone: the harness has ended either way
}

} // namespace ks::local::sidecar
