// The browser's return to GET /auth/complete: completing the sign-in at the cell.
#include <ks/base/log.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

namespace ks::desktop::sign_in {
namespace {

// The bytes the URL Standard's special-query percent-encode set holds.
bool query_may_not_hold(unsigned char c) noexcept {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

ks::http::Response failed(bool german, const std::string& err) {
    KS_WARN(log_target, "a sign-in handed to the app did not complete", {"err", err});
    return result_page(502, german, Outcome::NotCompleted);
}

// Both are bare origins; the attempt's window steering follows the current organization only.
bool is_current_organization(const Desktop& desktop, const ks::url::Url& origin) {
    const auto current = organization_address(desktop);
    return current && ks::url::same_origin(*current, origin);
}

// The store logs its own failures; a job that ended abnormally is logged and changes nothing
// here.
boost::asio::awaitable<void> keep_session(std::shared_ptr<Desktop> desktop, ks::url::Url origin, std::string session) {
    try {
        co_await kept::keep_blocking(std::move(desktop), std::move(origin), std::move(session));
    } catch (...) {
        ks::log::write_dropped(ks::log::Level::Warn, log_target, "the sign-in could not be kept",
                               std::current_exception());
    }
}

// The session in the main window, or the err text of the failure.
boost::asio::awaitable<Result<void>> set_session(std::shared_ptr<Desktop> desktop, ks::url::Url origin,
                                                 std::string session) {
    try {
        auto cookie = session_cookie(origin, std::move(session));
        co_return co_await set_session_blocking(std::move(desktop), std::move(origin), std::move(cookie));
    } catch (const std::exception& e) {
        co_return Failure{e.what()};
    }
}

} // namespace

std::string query_for_forwarding(std::string_view raw) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (query_may_not_hold(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

boost::asio::awaitable<Result<Completion>> complete_at_cell(std::shared_ptr<ks::http::Client> client, Waiting waiting,
                                                            std::string query) {
    auto path = waiting.origin.join("/auth/complete");
    if (!path) co_return Failure{"the cell's completion address does not parse"};
    // The path URL has neither query nor fragment; the forwarded query cannot end early.
    auto cell = ks::url::Url::parse(path->href() + "?" + query_for_forwarding(query));
    if (!cell) co_return Failure{"the cell's completion address does not parse"};
    ks::http::ClientRequest request;
    request.url = cell->href();
    request.headers = {{"Cookie", sign_in_cookie_name(waiting.origin) + "=" + waiting.sign_in}};
    // Only the status, Location and Set-Cookie count; whatever body follows is not waited for.
    request.head_only = true;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return Failure{answer.error().message()};
    auto location = redirect_target(*answer);
    if (!location) co_return location.error();
    auto target = ks::url::Url::parse(*location, waiting.origin);
    if (!target || !ks::url::same_origin(*target, waiting.origin)) target = waiting.origin;
    auto session = answer_cookie(answer->headers, session_cookie_name(waiting.origin));
    if (!session) co_return Failure{"the cell did not start a session"};
    co_return Completion{std::move(*target), std::move(session->value)};
}

boost::asio::awaitable<ks::http::Response> complete(LoopbackState state, ks::http::Request request) {
    if (!host_is_loopback(request.headers, state.port)) co_return ks::http::Response{403, {}, {}};
    const bool german = page_language(request.headers);
    // Before setup registered the desktop no attempt can wait.
    auto desktop = state.app ? state.app->try_state<Desktop>() : nullptr;
    if (!desktop) co_return result_page(409, german, Outcome::NothingWaiting);

    const auto now = desktop->clock->now();
    const auto waiting = desktop->sign_in.with([&](SignIn& sign_in) { return fresh_waiting(sign_in, now); });
    if (!waiting) co_return result_page(409, german, Outcome::NothingWaiting);

    auto completion = co_await complete_at_cell(desktop->client, *waiting, request.query);
    if (!completion) co_return failed(german, completion.error().message());

    // Kept and set side by side: neither waits for the other, and both have ended before the
    // window moves or the browser is answered. The keep ends even when the setting fails, so the
    // session is there for the next start.
    using namespace boost::asio::experimental::awaitable_operators;
    auto keep_and_set = keep_session(desktop, waiting->origin, completion->session) &&
                        set_session(desktop, waiting->origin, completion->session);
    const Result<void> set = co_await std::move(keep_and_set);
    if (!set) co_return failed(german, set.error().message());

    const auto completed_at = desktop->clock->now();
    desktop->sign_in.with([&](SignIn& sign_in) {
        note_completion(sign_in, waiting->origin, completed_at);
        if (!sign_in.attempt) return;
        const auto* current = std::get_if<Waiting>(&*sign_in.attempt);
        if (current && current->id == waiting->id) sign_in.attempt.reset();
    });
    // The user may have connected to another organization meanwhile: the session is kept and
    // set for the attempt's organization, but the window stays with the current one.
    if (is_current_organization(*desktop, waiting->origin)) {
        navigate_main(*desktop, completion->target);
        bring_main_forward(desktop->app);
    }
    co_return result_page(200, german, Outcome::SignedIn);
}

} // namespace ks::desktop::sign_in
