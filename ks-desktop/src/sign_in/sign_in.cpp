// The sign-in attempts, the request task and the attempt start.
#include <ks/base/log.hpp>
#include <ks/desktop/browser.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/cookies.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>

#include <algorithm>

namespace ks::desktop::sign_in {

bool is_fresh(const Waiting& waiting, ks::clock::Monotonic::time_point now) noexcept {
    return ks::clock::within(waiting.started, attempt_lifetime, now);
}

namespace {

using TimePoint = ks::clock::Monotonic::time_point;

// The organization's sign-ins work: nothing counted against them stays.
void forget_bounces(Pace& pace) {
    pace.unsettled.reset();
    pace.loaded.reset();
    pace.committed.reset();
    pace.bounced = 0;
    pace.paced = false;
}

// A completion after which a page of the organization loaded and no page asked for the sign-in
// within the bounce span, or showed for the shown span however long it goes on loading: the
// window stayed signed in, so the organization's sign-ins work and what was counted against them
// is forgotten.
void settle(Pace& pace, TimePoint now) {
    if (!pace.unsettled) return;
    const bool loaded_stay = pace.loaded && !ks::clock::within(*pace.loaded, bounce_span, now);
    const bool shown_stay = pace.committed && !ks::clock::within(*pace.committed, shown_span, now);
    if (loaded_stay || shown_stay) forget_bounces(pace);
}

Pace* find_pace(SignIn& sign_in, const ks::url::Url& origin) {
    const auto found = std::find_if(sign_in.paces.begin(), sign_in.paces.end(),
                                    [&](const Pace& pace) { return ks::url::same_origin(pace.origin, origin); });
    return found == sign_in.paces.end() ? nullptr : &*found;
}

// Records that hold nothing any more are dropped, so the list stays as short as the
// organizations whose sign-ins are still of interest.
void drop_idle(SignIn& sign_in) {
    std::erase_if(sign_in.paces, [](const Pace& pace) {
        return !pace.unsettled && pace.bounced == 0 && !pace.paced && !pace.person_asked;
    });
}

} // namespace

void note_completion(SignIn& sign_in, const ks::url::Url& origin, TimePoint now) {
    Pace* pace = find_pace(sign_in, origin);
    if (!pace) pace = &sign_in.paces.emplace_back(Pace{.origin = origin});
    settle(*pace, now);
    // An earlier completion still unsettled is superseded: it neither bounced nor stayed.
    pace->unsettled = now;
    pace->loaded.reset();
    pace->committed.reset();
}

void note_page_loaded(SignIn& sign_in, const ks::url::Url& page, TimePoint now) {
    Pace* pace = find_pace(sign_in, page);
    if (!pace) return;
    // Only the first load after a completion starts the stay: a window that goes from page to
    // page of the organization stayed signed in all the while.
    if (pace->unsettled && !pace->loaded) pace->loaded = now;
    if (pace->person_asked && !pace->person_page) pace->person_page = now;
}

void note_page_committed(SignIn& sign_in, const ks::url::Url& page, TimePoint now) {
    Pace* pace = find_pace(sign_in, page);
    if (pace && pace->unsettled && !pace->committed) pace->committed = now;
}

void note_person_asked(SignIn& sign_in, const ks::url::Url& origin, TimePoint now) {
    Pace* pace = find_pace(sign_in, origin);
    if (!pace) pace = &sign_in.paces.emplace_back(Pace{.origin = origin});
    pace->person_asked = now;
    pace->person_page.reset();
}

void note_person_went_elsewhere(SignIn& sign_in, Elsewhere where, TimePoint now) {
    for (auto& pace : sign_in.paces) {
        pace.person_asked.reset();
        pace.person_page.reset();
        pace.person_left.reset();
        if (where == Elsewhere::ByOrganization) pace.person_left = now;
    }
    drop_idle(sign_in);
}

void note_signed_in(SignIn& sign_in, const ks::url::Url& origin) {
    Pace* pace = find_pace(sign_in, origin);
    if (!pace) return;
    forget_bounces(*pace);
    drop_idle(sign_in);
}

Pacing pace_request(SignIn& sign_in, const ks::url::Url& origin, Asker asker, TimePoint now) {
    Pace* pace = find_pace(sign_in, origin);
    if (!pace) return asker == Asker::Person ? Pacing::Person : Pacing::Open;
    settle(*pace, now);
    // The person's own request, or the first one that follows the person's asking before the
    // page it led to showed for the person span, is theirs; any request uses the asking up.
    const bool persons =
        asker == Asker::Person ||
        (pace->person_asked && (!pace->person_page || ks::clock::within(*pace->person_page, person_span, now)));
    const bool after_leaving = pace->person_left && ks::clock::within(*pace->person_left, person_span, now);
    pace->person_asked.reset();
    pace->person_page.reset();
    pace->person_left.reset();
    Pacing pacing = persons ? Pacing::Person : Pacing::Open;
    if (!persons) {
        const bool bounced = !after_leaving && pace->unsettled.has_value();
        if (bounced) {
            pace->unsettled.reset();
            pace->loaded.reset();
            pace->committed.reset();
            if (pace->bounced < paced_completions) ++pace->bounced;
            if (pace->bounced >= paced_completions) pace->paced = true;
        }
        if (pace->paced) pacing = bounced ? Pacing::Bounced : Pacing::Held;
    }
    drop_idle(sign_in);
    return pacing;
}

std::optional<Waiting> fresh_waiting(const SignIn& sign_in, ks::clock::Monotonic::time_point now) {
    if (!sign_in.attempt) return std::nullopt;
    const auto* waiting = std::get_if<Waiting>(&*sign_in.attempt);
    if (!waiting || !is_fresh(*waiting, now)) return std::nullopt;
    return *waiting;
}

std::optional<ks::url::Url> origin_url(const ks::url::Url& login) {
    return login.origin().to_url();
}

ks::url::QueryPairs pairs_without_loopback(const ks::url::Url& login) {
    auto pairs = login.query_pairs();
    std::erase_if(pairs, [](const auto& pair) { return pair.first == "loopback"; });
    return pairs;
}

ks::url::Url start_request_url(const ks::url::Url& login, std::uint16_t port) {
    auto pairs = pairs_without_loopback(login);
    pairs.emplace_back("loopback", std::to_string(port));
    auto url = login;
    url.set_query_pairs(pairs);
    return url;
}

boost::asio::awaitable<Result<Started>> start(std::shared_ptr<ks::http::Client> client, ks::url::Url login,
                                              std::uint16_t port, std::shared_ptr<ks::clock::Clock> clock) {
    auto origin = origin_url(login);
    if (!origin) co_return Failure{"the login address has no origin"};
    ks::http::ClientRequest request;
    request.url = start_request_url(login, port).href();
    // Only the status, Location and Set-Cookie count; whatever body follows is not waited for.
    request.head_only = true;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return Failure{answer.error().message()};
    auto target = redirect_target(*answer);
    if (!target) co_return target.error();
    auto page = ks::url::Url::parse(*target);
    if (!page) co_return Failure{"the cell sent the sign-in to an address that does not parse"};
    if (page->scheme() != "http" && page->scheme() != "https")
        co_return Failure{"the cell sent the sign-in somewhere other than a web page"};
    auto cookie = answer_cookie(answer->headers, sign_in_cookie_name(*origin));
    if (!cookie) co_return Failure{"the cell did not start a sign-in"};
    co_return Started{std::move(*page), std::move(*origin), std::move(login), std::move(cookie->value), clock->now()};
}

boost::asio::awaitable<bool> window_signed_in(std::shared_ptr<Desktop> desktop, ks::url::Url login) {
    auto window = desktop->app->window(main_label);
    if (!window) co_return false;
    auto origin = origin_url(login);
    if (!origin) co_return false;
    auto cookies = co_await cookies_for_url_blocking(std::move(window), *origin);
    if (!cookies) co_return false;
    const std::string name = session_cookie_name(*origin);
    const ks::shell::Cookie* session = nullptr;
    for (const auto& cookie : *cookies) {
        if (cookie.name == name) {
            session = &cookie;
            break;
        }
    }
    if (!session) co_return false;
    auto me = origin->join("/api/me");
    if (!me) co_return false;
    ks::http::ClientRequest request;
    request.url = me->href();
    request.headers = {{"Cookie", name + "=" + session->value}};
    request.head_only = true; // the status alone answers
    auto answer = co_await desktop->client->send(std::move(request));
    co_return answer && answer->status >= 200 && answer->status <= 299;
}

boost::asio::awaitable<void> begin(std::uint64_t id, std::shared_ptr<Desktop> desktop, ks::url::Url login,
                                   bool go_back) {
    const auto is_this_beginning = [id](const SignIn& sign_in) {
        if (!sign_in.attempt) return false;
        const auto* beginning = std::get_if<Beginning>(&*sign_in.attempt);
        return beginning && beginning->id == id;
    };

    if (co_await window_signed_in(desktop, login)) {
        KS_INFO(log_target, "the window is signed in; a request for a sign-in is ignored");
        const auto origin = origin_url(login);
        desktop->sign_in.with([&](SignIn& sign_in) {
            if (is_this_beginning(sign_in)) sign_in.attempt.reset();
            // The person's request found the cell accepting the window's session: the window is
            // signed in, and the person will see it so on the organization's page.
            if (go_back && origin) note_signed_in(sign_in, *origin);
        });
        if (go_back && origin) navigate_main(*desktop, *origin);
        co_return;
    }

    auto started = co_await start(desktop->client, login, desktop->loopback_port, desktop->clock);

    enum class Outcome { Started, Failed, Replaced };
    std::optional<ks::url::Url> page;
    const Outcome outcome = desktop->sign_in.with([&](SignIn& sign_in) {
        if (!is_this_beginning(sign_in)) return Outcome::Replaced;
        if (!started) {
            sign_in.attempt.reset();
            return Outcome::Failed;
        }
        page = std::move(started->page);
        sign_in.attempt = Waiting{std::move(started->origin), std::move(started->login), std::move(started->sign_in),
                                  started->started, id};
        return Outcome::Started;
    });

    switch (outcome) {
    case Outcome::Replaced: KS_INFO(log_target, "an attempt replaced while it began is dropped", {"id", id}); break;
    case Outcome::Failed:
        KS_ERROR(log_target, "the sign-in did not start", {"err", started.error().message()});
        navigate_main(*desktop, attempt_page_url("failed", id));
        break;
    case Outcome::Started:
        navigate_main(*desktop, attempt_page_url("signing-in", id));
        // Before the browser opens: a provider that lets it straight through completes the
        // sign-in at once, and the page the window then shows must not find the press waiting.
        (void)take_press_for_launch(*desktop, Leaving::Begun);
        if (auto opened = open_in_browser(*desktop->app, page->href()); !opened) {
            KS_ERROR(log_target, "the system browser did not open", {"err", opened.error()});
            navigate_main(*desktop, attempt_page_url("failed", id));
        }
        break;
    }
}

boost::asio::awaitable<void> request(AppHandle app, ks::url::Url login, Asker asker) {
    auto desktop = app->try_state<Desktop>();
    if (!desktop) co_return;
    const auto now = desktop->clock->now();
    const auto origin = origin_url(login);
    Pacing pacing = Pacing::Open;
    std::optional<std::uint64_t> waits; // the attempt that waits for the browser meanwhile
    const std::optional<std::uint64_t> id = desktop->sign_in.with([&](SignIn& sign_in) -> std::optional<std::uint64_t> {
        if (sign_in.attempt) {
            const auto* waiting = std::get_if<Waiting>(&*sign_in.attempt);
            if (waiting && is_fresh(*waiting, now)) waits = waiting->id;
            if (!waiting || is_fresh(*waiting, now)) return std::nullopt;
        }
        sign_in.count += 1;
        // A paced attempt ends before it begins, as a start that failed: its failed view leads
        // back to the sign-in page, and from there the next request is the person's.
        if (origin) pacing = pace_request(sign_in, *origin, asker, now);
        if (pacing == Pacing::Bounced || pacing == Pacing::Held)
            sign_in.attempt.reset();
        else
            sign_in.attempt = Beginning{login, sign_in.count};
        return sign_in.count;
    });
    if (!id) {
        KS_INFO(log_target, "a sign-in is under way; another request for one is ignored");
        // The person who closed the browser's tab and asks again sees the sign-in that waits.
        if (waits && asker == Asker::Person) navigate_main(*desktop, attempt_page_url("signing-in", *waits));
        co_return;
    }
    switch (pacing) {
    case Pacing::Open: co_await begin(*id, std::move(desktop), std::move(login), false); co_return;
    case Pacing::Person: co_await begin(*id, std::move(desktop), std::move(login), true); co_return;
    case Pacing::Bounced:
        KS_WARN(log_target,
                "sign-ins of this organization keep completing without the window staying signed in; the browser "
                "opens again when a person asks",
                {"origin", origin->href()}, {"bounced_within_s", bounce_span.count()});
        break;
    case Pacing::Held:
        KS_INFO(log_target, "a page asked again for a sign-in that is paced; the browser opens when a person asks",
                {"origin", origin->href()});
        break;
    }
    navigate_main(*desktop, attempt_page_url("failed", *id));
}

} // namespace ks::desktop::sign_in
