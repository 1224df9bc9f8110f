#pragma once
// The desktop sign-in through the system browser: the attempts, the request task that the
// main window's navigation policy starts, and the attempt start that asks the cell for a
// sign-in bound to the loopback port and opens the cell's sign-in page in the system browser.
//
// Log target ks_desktop::sign_in. The lock of Desktop.sign_in is held only for tests, copies
// and field moves, never across a wait; an operation that waited changes the record only if
// it still holds the attempt it worked on.
#include <ks/base/clock.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/url.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/sign_in/answers.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ks::desktop::sign_in {

inline constexpr std::string_view log_target = "ks_desktop::sign_in";

// A waiting attempt is stale from this age on.
inline constexpr std::chrono::seconds attempt_lifetime{600};

// A cell that does not accept the sessions it issues sends the window back to /auth/login after
// every completion; with a provider that lets the browser through at once, each round opens
// another browser within a second. A completion is bounced when a page (not a person) asks for
// the organization's sign-in before a page of the organization finished loading after it, or
// within `bounce_span` of that load, however long the load took, and before such a page showed
// for `shown_span`: a real cell's page checks its session within a few seconds of showing, so a
// window that showed the organization for 10 s after its load was signed in, and a page that
// signs the person out and in by itself at that pace is never paced. Bounces with no such stay
// between them are one loop, however long each of its rounds takes (a cell whose pages take
// half a minute loops as surely as a fast one): once this many completions of one organization
// were bounced, the organization is paced: a page's request opens no browser, its attempt
// fails. It stays paced until one of its completions stays.
inline constexpr std::chrono::seconds bounce_span{10};
inline constexpr std::size_t paced_completions = 3;
// A page of the organization that never finishes loading (a live camera image, a tracker that
// never answers) is still a page the person uses: once it has shown this long, counted from its
// commit, the window stayed signed in. Counted from the commit, the bounce span would be too
// short: a broken cell whose page shows at once but whose script that checks the session takes
// 20 s to arrive would loop on, one browser tab per round. A person who uses the page for a
// minute before the session ends is well past this span.
inline constexpr std::chrono::seconds shown_span{45};
// A person who asks for the organization through the app (its failed view's way back to
// sign-in, a connect) asks for the sign-in that follows, even when the cell's sign-in page
// forwards to it by itself: a request before a page of the organization finished loading after
// the person's act, or within this span of that load, opens the browser. The span counts from
// the load, not from the act, since the window may wait long for a slow cell's page.
inline constexpr std::chrono::seconds person_span{30};

// Who asked for a sign-in: a person's click, or a page (a script, a redirect) on its own.
enum class Asker { Person, Page };

// What becomes of a request for the organization's sign-in.
enum class Pacing {
    Open,    // the sign-in begins
    Person,  // the sign-in begins, and it is the person's: a window found signed in already goes
             // to the organization, since the page that asked has nothing else to show
    Bounced, // paced, and the request sent a completion straight back
    Held,    // paced, with no completion since the last request
};

// Notes a completed sign-in of the organization.
void note_completion(SignIn& sign_in, const ks::url::Url& origin, ks::clock::Monotonic::time_point now);

// Notes that a page of the organization (given by its URL) finished loading in the main window.
void note_page_loaded(SignIn& sign_in, const ks::url::Url& page, ks::clock::Monotonic::time_point now);

// Notes that a page of the organization (given by its URL) committed in the main window: its
// answer arrived and the window shows it, though some of its resources may never arrive.
void note_page_committed(SignIn& sign_in, const ks::url::Url& page, ks::clock::Monotonic::time_point now);

// Notes the person's own act that leads to the organization's sign-in.
void note_person_asked(SignIn& sign_in, const ks::url::Url& origin, ks::clock::Monotonic::time_point now);

// Where the person's press went out of the app.
enum class Elsewhere {
    // A page or window of another site, a phone or mail link, that the person asked for: that
    // alone. A cell that rejects its sessions is paced as before, however often the person
    // clicks a link to another site.
    OtherSite,
    // A page of the organization that the press led to sent the window on to another site (a
    // sign-out through a provider's page on another host): the person left the organization, and
    // no page sent a sign-in back.
    ByOrganization,
};

// Notes that the person's press sent them out of the app: their asking for the sign-in is over,
// and the request of the page the window comes home to is the page's own, paced where the
// organization is paced. Sent by the organization, that request is no bounce if it comes within
// the person span.
void note_person_went_elsewhere(SignIn& sign_in, Elsewhere where, ks::clock::Monotonic::time_point now);

// Notes that the person's request found the window signed in to the organization: its sign-ins
// work, so what was counted against them is forgotten, as when a sign-in stays.
void note_signed_in(SignIn& sign_in, const ks::url::Url& origin);

// Notes a request for the organization's sign-in and decides whether it opens the browser.
// A clock reading earlier than an event noted counts as no time at all since it.
Pacing pace_request(SignIn& sign_in, const ks::url::Url& origin, Asker asker, ks::clock::Monotonic::time_point now);

// Fresh while less than the lifetime has passed since `started`; a clock reading earlier than
// `started` counts as no time at all.
bool is_fresh(const Waiting& waiting, ks::clock::Monotonic::time_point now) noexcept;

// The current attempt, copied when it is a fresh Waiting one.
std::optional<Waiting> fresh_waiting(const SignIn& sign_in, ks::clock::Monotonic::time_point now);

// The origin of the login URL as a bare origin URL ("https://cell.example/"), or none for an
// opaque origin.
std::optional<ks::url::Url> origin_url(const ks::url::Url& login);

// The decoded pairs of the login URL's query in their order, without those whose decoded
// name is exactly "loopback".
ks::url::QueryPairs pairs_without_loopback(const ks::url::Url& login);

// The login URL with its query rebuilt: the pairs without "loopback", then loopback=<port>,
// all through the form-urlencoded serializer; a fragment stays behind.
ks::url::Url start_request_url(const ks::url::Url& login, std::uint16_t port);

// What a started sign-in yields: the cell's sign-in page and the values of the Waiting record.
struct Started {
    ks::url::Url page;
    ks::url::Url origin;
    ks::url::Url login;
    std::string sign_in; // the sign-in cookie's value; never logged
    ks::clock::Monotonic::time_point started;
};

// Asks the cell for a sign-in bound to the loopback port. Touches neither SignIn nor a window
// and logs nothing; a failure is the text for the `err` field.
boost::asio::awaitable<Result<Started>> start(std::shared_ptr<ks::http::Client> client, ks::url::Url login,
                                              std::uint16_t port, std::shared_ptr<ks::clock::Clock> clock);

// True when the cell answers 2xx to /api/me with the main window's session cookie for the
// login URL's origin; every failure reads as false.
boost::asio::awaitable<bool> window_signed_in(std::shared_ptr<Desktop> desktop, ks::url::Url login);

// The attempt start of the Beginning attempt `id` that the caller stored. Never fails towards
// the caller: failures are logged and shown in the main window while the attempt is current.
// `go_back`: the request is the person's. When the window turns out to be signed in already, it
// goes to the organization, and the organization's pacing is settled (note_signed_in).
boost::asio::awaitable<void> begin(std::uint64_t id, std::shared_ptr<Desktop> desktop, ks::url::Url login,
                                   bool go_back);

// The task the main window's navigation policy starts for each refused navigation to the
// organization's /auth/login, with that URL whole: opens an attempt unless one is under way
// and runs its start. A page's request while the organization is paced opens the attempt and
// shows it failed, without the browser. The person's request while an attempt waits for the
// browser shows that attempt's signing-in view, from which the person can try again or cancel.
boost::asio::awaitable<void> request(AppHandle app, ks::url::Url login, Asker asker);

} // namespace ks::desktop::sign_in
