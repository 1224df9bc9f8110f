// Kept sign-ins in the system's credential store (the Secret Service), one item per
// organization. The session value is ASCII text, so its limit counts the same in UTF-16 code
// units, and a value kept on one system fits on every other.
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
constexpr std::size_t session_limit = 1280; // characters of the session value

// A keyring that hangs costs a start or a sign-in at most `answer` (a second more when it ignores
// the cancellation): as long as the session bus itself waits for a reply, because a keyring that
// is slow for a few seconds (the bus still starting it, a busy machine at login) must not cost
// the person a sign-in. A prompt that it shows, to unlock the keyring or to create one, waits for
// the person instead, up to `prompt`; the caller waits with it (at start, the window stays on
// its opening view).
constexpr secret_service::Bounds bounds{.answer = std::chrono::seconds(25), .prompt = std::chrono::minutes(5)};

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

// The one rule for a session value, at the keep and at the read: the session cookie carries it
// to the cell as it is. The web view sends a cookie's value byte for byte, so a `;` would start a
// cookie of its own, a control byte could end the header, a byte outside ASCII reaches the cell
// re-encoded, and a blank at either end is lost to the cell's parser. Space, tab, comma, double
// quote and backslash inside the value are sent as they are and stay: the cell issued them.
// A value the keep takes is thus one the next start gives back.
ks::Result<void, Error> check_session(std::string_view session) {
    for (const unsigned char c : session) {
        const bool carried = (c >= 0x20 && c <= 0x7E && c != ';') || c == '\t';
        if (!carried)
            return Error(ErrorKind::Undecodable, "the session value holds a byte the session cookie cannot carry");
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!session.empty() && (blank(session.front()) || blank(session.back())))
        return Error(ErrorKind::Undecodable, "the session value begins or ends with a blank");
    // ASCII from here on: a byte is a UTF-16 code unit.
    if (session.size() > session_limit)
        return Error(ErrorKind::TooLong, fmt::format("the session value is {} characters, over the limit of {}",
                                                     session.size(), session_limit));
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
    if (!kept && kept.error().kind() == ErrorKind::Unanswered)
        KS_WARN(log_target, "the keyring did not answer in time: the sign-in may not be kept at the next start",
                {"err", kept.error().message()});
    else if (!kept)
        KS_WARN(log_target, "the sign-in is not kept: the person signs in at the next start",
                {"err", kept.error().message()});
}

void System::forget(const ks::url::Url& origin) {
    const auto opened = entry(origin.href());
    if (!opened) return;
    const auto cleared = secret_service::clear(opened->origin, bounds);
    if (!cleared && cleared.error().kind() == ErrorKind::Unanswered)
        KS_WARN(log_target, "the keyring did not answer in time: the sign-in may still be kept",
                {"err", cleared.error().message()});
    else if (!cleared && cleared.error().kind() != ErrorKind::NoEntry)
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
        // Not kept by this rule (another program's, or an earlier version's), whichever store gave
        // it: unreadable, not sent, not set, and left in place.
        if (const auto usable = check_session(*value); !usable) {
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
