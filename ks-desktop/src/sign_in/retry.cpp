/*
 * Restarts the current sign-in attempt. Inside desktop->sign_in.with, these cases apply: an
 * attempt number other than the current count is ignored as stale, and no attempt under way shows
 * the start page. Otherwise the attempt's login URL is taken out, the count is raised, and a
 * Beginning with that login replaces the attempt. begin then runs outside that call with go_back
 * set.
 */
#include <ks/desktop/sign_in/retry.hpp>

#include <ks/base/log.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>

namespace ks::desktop::sign_in {

boost::asio::awaitable<void> retry_sign_in(std::shared_ptr<Desktop> desktop, std::uint64_t attempt) {
    enum class Outcome { Stale, StartPage, Begin };
    std::uint64_t next = 0;
    std::optional<ks::url::Url> login;
    const Outcome outcome = desktop->sign_in.with([&](SignIn& sign_in) {
        if (attempt != sign_in.count) return Outcome::Stale;
        auto current = std::exchange(sign_in.attempt, std::nullopt);
        if (!current) return Outcome::StartPage;
        // The chain of attempts keeps the login URL of the navigation first refused.
        login = std::visit([](auto& a) { return std::move(a.login); }, *current);
        next = ++sign_in.count;
        sign_in.attempt = Beginning{*login, next};
        return Outcome::Begin;
    });
    switch (outcome) {
    case Outcome::Stale:
        KS_INFO(log_target, "a retry of an attempt already replaced is ignored", {"attempt", attempt});
        break;
    case Outcome::StartPage: show_start_page(*desktop); break;
    case Outcome::Begin: co_await begin(next, std::move(desktop), std::move(*login), true); break;
    }
}

} // namespace ks::desktop::sign_in
