// The browser's return to GET /auth/refused: a refusal the cell proves ends the attempt.
#include <ks/base/log.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>
#include <ks/types/refusal.hpp>

namespace ks::desktop::sign_in {
namespace {

// The value of the first pair with exactly this key.
std::optional<std::string> first_value(const ks::url::QueryPairs& pairs, std::string_view key) {
    // With duplicate keys the first pair wins, and key matching is case-sensitive.
    for (const auto& [name, value] : pairs)
        if (name == key) return value;
    return std::nullopt;
}

} // namespace

ks::url::Url refused_url(const ks::url::Url& origin, std::string_view code) {
    // If the join fails, the origin URL itself is used as the base for the refused query.
    auto url = origin.join("/sign-in").value_or(origin);
    url.append_query_pair("refused", code);
    return url;
}

boost::asio::awaitable<ks::http::Response> refused(LoopbackState state, ks::http::Request request) {
    if (!host_is_loopback(request.headers, state.port)) co_return ks::http::Response{403, {}, {}};
    const bool german = page_language(request.headers);
    auto desktop = state.app ? state.app->try_state<Desktop>() : nullptr;
    // With no Desktop registered no attempt can be waiting, so the answer is the same as for an
    // empty attempt.
    if (!desktop) co_return result_page(409, german, Outcome::NothingWaiting);

    const auto pairs = ks::url::form_urldecode(request.query);
    const auto code = first_value(pairs, "code");
    const auto proof = first_value(pairs, "proof");
    const auto attempt = first_value(pairs, "attempt");

    enum class Kind { NothingWaiting, NotTheCells, Accepted };
    std::optional<Waiting> copy;
    const auto now = desktop->clock->now();
    // One hold: the freshness test, the keyed check and the end of the attempt see one attempt.
    const Kind kind = desktop->sign_in.with([&](SignIn& sign_in) {
        // The waiting attempt is copied out so its origin and login stay usable after the hold
        // ends.
        copy = fresh_waiting(sign_in, now);
        if (!copy) return Kind::NothingWaiting;
        // A missing code, proof or attempt counts as a forgery, not as nothing waiting, and gets
        // the 502 page.
        if (!code || !proof || !attempt) return Kind::NotTheCells;
        if (!ks::types::refusal::verify(config::refusal_label, copy->sign_in, *attempt, *code, *proof))
            return Kind::NotTheCells;
        // Only a verified refusal ends the attempt; a failed check leaves it waiting for the
        // genuine return.
        sign_in.attempt.reset();
        return Kind::Accepted;
    });

    if (kind == Kind::NothingWaiting) co_return result_page(409, german, Outcome::NothingWaiting);
    if (kind == Kind::NotTheCells) {
        KS_WARN(log_target, "a refusal that is not the cell's came to the sign-in loopback");
        co_return result_page(502, german, Outcome::NotCompleted);
    }

    KS_INFO(log_target, "the cell refused the sign-in", {"code", *code});
    auto window_url = refused_url(copy->origin, *code);
    // The login's returnTo travels to the window as redirect_uri, while the browser's Location
    // below gets the bare refused URL.
    if (copy->login.query()) {
        if (auto return_to = first_value(copy->login.query_pairs(), "returnTo"))
            window_url.append_query_pair("redirect_uri", *return_to);
    }
    navigate_main(*desktop, window_url);
    bring_main_forward(desktop->app);
    co_return ks::http::Response{
        303, {{"Location", refused_url(copy->origin, *code).href()}, {"Cache-Control", "no-store"}}, {}};
}

} // namespace ks::desktop::sign_in
