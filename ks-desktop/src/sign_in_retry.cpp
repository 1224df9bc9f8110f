/*
 * Answers a retry of a sign-in attempt without starting a new one. A number other than the current
 * count is ignored as stale, and no attempt under way shows the start page. Otherwise the count is
 * raised, the attempt is cleared and the main window goes to the failed page of the new number,
 * whose own retry then matches the count.
 */
#include "ks/desktop/sign_in_retry.hpp"

#include <ks/base/log.hpp>
#include <ks/desktop/main_window.hpp>

namespace ks::desktop::sign_in {

boost::asio::awaitable<void> retry_sign_in(std::shared_ptr<Desktop> desktop, std::uint64_t attempt) {
    enum class Outcome { Stale, StartPage, Failed };
    std::uint64_t next = 0;
    Outcome outcome = desktop->sign_in.with([&](SignIn& sign_in) {
        if (attempt != sign_in.count) return Outcome::Stale;
        if (!sign_in.attempt) return Outcome::StartPage;
        // A new attempt replaces the current one; it cannot begin, so it ends at once.
        next = ++sign_in.count;
        sign_in.attempt.reset();
        return Outcome::Failed;
    });
    switch (outcome) {
    case Outcome::Stale:
        KS_INFO("ks_desktop::sign_in", "a retry of an attempt already replaced is ignored", {"attempt", attempt});
        break;
    case Outcome::StartPage:
        show_start_page(*desktop);
        break;
    case Outcome::Failed:
        navigate_main(*desktop, attempt_page_url("failed", next));
        break;
    }
    co_return;
}

} // namespace ks::desktop::sign_in
