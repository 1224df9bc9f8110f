#pragma once
// The person's presses in the main window, by which the main window's policies tell what the
// person asked for from what a page does on its own. A press is the person's act; what a page
// does after it, at once or after asking its server or waiting a moment, is done for the person.
//
// Whatever leaves the app on the person's act takes a press: one press lets one thing out,
// whichever way it goes (a page's request for a window, a link or the sign-in; a page of another
// site sent to the browser; a sign-in the app begins). A window or a link goes out only from the
// page the press was made on; the sign-in also from the page the press led to.
//
// A double press (a double-click, a key pressed twice) is one act: each of its presses may let
// out what its first let out (a link's site twice, as in a browser), and nothing else. So its
// second press neither ends what the first asked for nor waits for the page the window comes
// home to.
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
// A press this soon after the one before belongs to the same act, as a desktop's double-click.
inline constexpr std::chrono::milliseconds double_press_span{500};

// Whether what the person pressed is a press in this sense: a mouse button, or a key that
// activates what has the focus (Return, the keypad's Enter, Space). Text typed into a field is
// no request to leave the app: a search field that asks its server at each key, and goes to the
// sign-in when the server refuses, would otherwise open a browser tab per letter. Space or
// Return typed into a field count all the same; the engine does not tell where the focus is
// when the key arrives.
bool is_press(const ks::shell::Press& press);

// What would go out of the app on a press.
enum class Leaving {
    // A page's window of another site, a phone or mail link: only from the page the person
    // pressed on, as a browser's page that goes loses what the person did on it. The page after
    // a click on a link opens no window of another site as it loads.
    Outside,
    // A page's request for the organization's sign-in in the browser: also once the press led
    // the window to another page. A sign-out link that the cell redirects to its sign-in, or a
    // button that goes to a sign-in page which forwards as it loads, is the person's request;
    // counted as the page's own, three quick sign-outs would pace a cell that works.
    SignIn,
    // A page of another site that the window sends to the browser, with or without a press.
    SentAway,
    // A sign-in the app begins ("Try again"), or the app's own way to one ("Back to sign-in", a
    // connect): it uses up any press that waits. What the window comes home to next asks for
    // nothing on the person's behalf: "Try again" whose sign-in completes at once opens one
    // thing, also where the cell asks again.
    Begun,
};

// A press and the presses that follow it within the double-press span.
struct Act {
    std::uint64_t number = 0; // the count of presses at its first
    ks::clock::Monotonic::time_point latest{};
    std::optional<Leaving> let_out; // what its first press taken let out
    // Whether the first page that started after its first press was the organization's: a page
    // of another site it then sends away went through the organization (a sign-out through a
    // provider's page), and is not the site the person clicked.
    std::optional<bool> led_to_organization;
};

struct Presses {
    struct Waiting {
        ks::clock::Monotonic::time_point at;
        std::uint64_t act;
    };
    std::uint64_t count = 0; // presses so far
    // The presses no request has taken yet, oldest first; those past the span are dropped at
    // the next press.
    std::vector<Waiting> waiting;
    std::vector<Act> acts;  // those of the presses that wait, and the latest
    bool page_left = false; // a page started loading in the window since the latest press
};

void note_press(Presses& presses, ks::clock::Monotonic::time_point now);

// Whether a press came within the span that no request has taken, and it may let this request
// through. A clock reading earlier than the press counts as no time at all since it.
bool press_waiting(const Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now);

// Takes the oldest press that may let this request through; gives its act, or none when no
// press waits for it.
std::optional<Act> take_press(Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now);

// A new page starts loading in the window (also at each redirect of a load).
void note_page_started(Presses& presses, bool of_organization);

} // namespace ks::desktop
