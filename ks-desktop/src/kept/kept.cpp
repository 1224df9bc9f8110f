// Kept sign-ins in the system's credential store (the Secret Service), one item per
// organization. The session value is kept as UTF-8 text; its limit is still counted in UTF-16
// code units, so that a value kept on one system fits on every other.
#include <ks/desktop/kept/kept.hpp>

#include "secret_service.hpp"

#include <ks/base/async.hpp>
#include <ks/base/log.hpp>
#include <ks/base/utf8.hpp>
#include <ks/desktop/desktop.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace ks::desktop::kept {
namespace {

constexpr std::string_view log_target = "ks_desktop::kept";

constexpr std::size_t origin_limit = 513;   // bytes of the organization address's text
constexpr std::size_t session_limit = 1280; // UTF-16 code units of the session value

// A keyring that hangs costs a start or a sign-in at most `answer` (a second more when it ignores
// the cancellation). A prompt that it shows, to unlock the keyring or to create one, waits for
// the person instead, up to `prompt`; the caller waits with it (at start, the window stays on
// its opening view).
constexpr secret_service::Bounds bounds{.answer = std::chrono::seconds(5), .prompt = std::chrono::minutes(5)};

// The description of one organization's item: the organization address's text, final "/"
// included, which with the application identifier finds the item. Building it touches
// nothing; over its limit it is refused, with the WARN line every operation shares.
struct Entry {
    std::string origin;
};

std::optional<Entry> entry(const std::string& origin) {
    if (origin.size() > origin_limit) {
        const Error error(ErrorKind::TooLong, fmt::format("the organization address is {} bytes, over the limit of {}",
                                                          origin.size(), origin_limit));
        KS_WARN(log_target, "no credential store: the sign-in is not kept", {"err", error.message()});
        return std::nullopt;
    }
    return Entry{origin};
}

// The session value as it will be kept: UTF-8 text of at most session_limit UTF-16 code units
// (a character outside the Basic Multilingual Plane counts two).
ks::Result<void, Error> check_session(std::string_view session) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < session.size();) {
        const auto c = ks::utf8::decode(session, i);
        if (!c) return Error(ErrorKind::Undecodable, "the session value is not UTF-8 text");
        units += *c > 0xFFFF ? 2 : 1;
    }
    if (units > session_limit)
        return Error(ErrorKind::TooLong, fmt::format("the session value is {} UTF-16 code units, over the limit of {}",
                                                     units, session_limit));
    return {};
}

// Whether a kept value can stand as the session cookie's value just as it was kept: cookie octets
// only (visible ASCII but the double quote, comma, semicolon and backslash), bare or in one pair
// of double quotes, and within the keep limit. Anything else would reach the web view's
// requests as it is (a line break there starts a header of its own).
ks::Result<void, Error> check_kept_value(std::string_view value) {
    std::string_view octets = value;
    if (octets.size() >= 2 && octets.front() == '"' && octets.back() == '"')
        octets = octets.substr(1, octets.size() - 2);
    for (const unsigned char c : octets) {
        const bool cookie_octet = c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
        if (!cookie_octet)
            return Error(ErrorKind::Undecodable, "the kept value holds a byte a cookie value may not hold");
    }
    // ASCII from here on: a byte is a UTF-16 code unit.
    if (value.size() > session_limit)
        return Error(ErrorKind::TooLong,
                     fmt::format("the kept value is {} bytes, over the limit of {}", value.size(), session_limit));
    return {};
}

} // namespace

std::optional<std::string> System::read(const ks::url::Url& origin) {
    const auto opened = entry(origin.href());
    if (!opened) return std::nullopt;
    auto secret = secret_service::lookup(opened->origin, bounds);
    if (!secret) {
        if (secret.error().kind() != ErrorKind::NoEntry)
            KS_WARN(log_target, "the kept sign-in could not be read", {"err", secret.error().message()});
        return std::nullopt;
    }
    // Written by another program, perhaps: left in place for the next keep or forget.
    if (!ks::utf8::valid(*secret)) {
        const Error error(ErrorKind::Undecodable, "the kept value is not UTF-8 text");
        KS_WARN(log_target, "the kept sign-in could not be read", {"err", error.message()});
        return std::nullopt;
    }
    return std::move(*secret);
}

void System::keep(const ks::url::Url& origin, const std::string& session) {
    const auto opened = entry(origin.href());
    if (!opened) return;
    auto kept = check_session(session);
    if (kept) kept = secret_service::store(opened->origin, session, bounds);
    if (!kept)
        KS_WARN(log_target, "the sign-in is not kept: the person signs in at the next start",
                {"err", kept.error().message()});
}

void System::forget(const ks::url::Url& origin) {
    const auto opened = entry(origin.href());
    if (!opened) return;
    const auto cleared = secret_service::clear(opened->origin, bounds);
    if (!cleared && cleared.error().kind() != ErrorKind::NoEntry)
        KS_WARN(log_target, "the kept sign-in could not be forgotten", {"err", cleared.error().message()});
}

boost::asio::awaitable<void> keep_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin, std::string session) {
    auto store = desktop->kept;
    auto job = [store, origin = std::move(origin), session = std::move(session)] { store->keep(origin, session); };
    co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

boost::asio::awaitable<std::optional<std::string>> read_kept_blocking(std::shared_ptr<Desktop> desktop,
                                                                      ks::url::Url origin) {
    auto store = desktop->kept;
    auto job = [store, origin = std::move(origin)]() -> std::optional<std::string> {
        auto value = store->read(origin);
        if (!value) return std::nullopt;
        // Unreadable, whichever store gave it: not sent, not set, and left in place.
        if (const auto usable = check_kept_value(*value); !usable) {
            KS_WARN(log_target, "the kept sign-in could not be read", {"err", usable.error().message()});
            return std::nullopt;
        }
        return value;
    };
    co_return co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

boost::asio::awaitable<void> forget_kept_blocking(std::shared_ptr<Desktop> desktop, ks::url::Url origin) {
    auto store = desktop->kept;
    auto job = [store, origin = std::move(origin)] { store->forget(origin); };
    co_await ks::async::run_blocking(desktop->app->blocking_pool(), job);
}

} // namespace ks::desktop::kept
