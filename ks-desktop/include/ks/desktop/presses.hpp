#pragma once
// The person's presses in the main window, by which the main window's policies tell what the
// person asked for from what a page does on its own. A press is the person's act; what a page
// does after it, at once or after asking its server or waiting a moment, is done for the person.
//
// Whatever leaves the app on the person's act takes a press: one press lets one thing out,
// whichever way it goes (a page's request for a window, a link or the sign-in; a page of another
// site sent to the browser; a sign-in the app begins). Each press counts on its own, so both
// clicks of a double-click let something out even when both came before the first one's page
// started. A window or a link goes out only from the page the press was made on; the sign-in
// also from the page the press led to.
#include <ks/base/clock.hpp>
#include <ks/shell/window.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace ks::desktop {

// How long a press lets a page act on it: a button whose handler asks its server first, or shows
// "Redirecting…" for a moment, still acts for the person.
inline constexpr std::chrono::seconds press_span{5};

// Whether what the person pressed is a press in this sense: a mouse button, or a key that
// activates what has the focus (Return, the keypad's Enter, Space). Text typed into a field is
// no request to leave the app: a search field that asks its server at each key, and goes to the
// sign-in when the server refuses, would otherwise open a browser tab per letter. Space or
// Return typed into a field count all the same; the engine does not tell where the focus is
// when the key arrives.
bool is_press(const ks::shell::Press& press);

struct Presses {
    std::uint64_t count = 0; // presses so far
    // The presses no request has taken yet, oldest first; those past the span are dropped at
    // the next press.
    std::vector<ks::clock::Monotonic::time_point> waiting;
    bool page_left = false; // a page started loading in the window since the latest press
};

// What a page's request would send out of the app.
enum class Leaving {
    // A window of another site, a phone or mail link: only from the page the person pressed on,
    // as a browser's page that goes loses what the person did on it. The page after a click on
    // a link opens no window of another site as it loads.
    Outside,
    // The organization's sign-in in the browser: also once the press led the window to another
    // page. A sign-out link that the cell redirects to its sign-in, or a button that goes to a
    // sign-in page which forwards as it loads, is the person's request; counted as the page's
    // own, three quick sign-outs would pace a cell that works.
    SignIn,
    // What goes out without asking for a press, and takes the one that led to it: a page of
    // another site that the window was sent from, a sign-in the app begins (its "Try again", or
    // the request that follows "Back to sign-in" or a connect). What the window comes home to
    // next asks for nothing on the person's behalf: a click on another site's link, or "Try
    // again" whose sign-in completes at once, opens one thing, also where the cell asks again.
    Launched,
};

void note_press(Presses& presses, ks::clock::Monotonic::time_point now);

// Whether a press came within the span that no request has taken, and it may let this request
// through. A clock reading earlier than the press counts as no time at all since it.
bool press_waiting(const Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now);

// Takes the oldest press that waits for a request when press_waiting; tells whether it did.
bool take_press(Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now);

// A new page starts loading in the window (also at each redirect of a load).
void note_page_started(Presses& presses);

} // namespace ks::desktop
