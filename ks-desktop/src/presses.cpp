/*
 * Tracks the person's presses (mouse buttons and the Enter and space keys) so that a navigation
 * can tell whether the person asked for it. note_press files each press as waiting and groups
 * presses close together into one act. press_waiting tells whether any unlapsed waiting press may
 * let out a given kind of leaving, and take_press uses up the oldest such press and marks its act
 * with what it let out. note_page_started blocks leaving outside until the next press.
 */
#include <ks/desktop/presses.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace ks::desktop {

// A button always counts; a key counts only when it is Return, KP_Enter or space, so typing into a
// field never counts as a press.
bool is_press(const ks::shell::Press& press) {
    if (press.kind == ks::shell::Press::Kind::Button) return true;
    constexpr std::array<std::string_view, 3> activating = {"Return", "KP_Enter", "space"};
    return std::find(activating.begin(), activating.end(), press.key) != activating.end();
}

namespace {

// A press lapses once now is no longer within press_span of it.
bool lapsed(ks::clock::Monotonic::time_point press, ks::clock::Monotonic::time_point now) {
    return !ks::clock::within(press, press_span, now);
}

// A linear search by act number; it gives null once the act has been pruned.
Act* act_of(Presses& presses, std::uint64_t number) {
    const auto found =
        std::find_if(presses.acts.begin(), presses.acts.end(), [&](const Act& act) { return act.number == number; });
    return found == presses.acts.end() ? nullptr : &*found;
}

const Act* act_of(const Presses& presses, std::uint64_t number) {
    return act_of(const_cast<Presses&>(presses), number);
}

// A press of an act that let something out lets out only the same again. A sign-in the app
// begins uses up any press that waits: the page the window shows after it finds none.
bool may_let_out(const Presses& presses, const Presses::Waiting& press, Leaving leaving,
                 ks::clock::Monotonic::time_point now) {
    if (lapsed(press.at, now)) return false;
    if (leaving == Leaving::Begun) return true;
    const Act* act = act_of(presses, press.act);
    // An act that was pruned, or that has let nothing out yet, may let out any kind of leaving.
    return !act || !act->let_out || *act->let_out == leaving;
}

} // namespace

void note_press(Presses& presses, ks::clock::Monotonic::time_point now) {
    // Lapsed presses go first, so the acts pruned below are those with no live press left.
    std::erase_if(presses.waiting, [&](const auto& press) { return lapsed(press.at, now); });
    ++presses.count;
    // Presses within double_press_span of the latest act's last press join that act. The two
    // clicks of a double click make one act, and the second click can then let out the same kind
    // of leaving again.
    const bool repeat = !presses.acts.empty() && ks::clock::within(presses.acts.back().latest, double_press_span, now);
    if (!repeat) {
        // A new act: what an earlier one kept for a second press of its own is over.
        std::erase_if(presses.waiting, [&](const auto& press) {
            const Act* act = act_of(presses, press.act);
            return act && act->let_out;
        });
        // The act's number is the press count just raised, so numbers are unique and rising.
        presses.acts.push_back(Act{.number = presses.count});
    }
    Act& act = presses.acts.back();
    act.latest = now;
    presses.waiting.push_back({now, act.number});
    const auto latest = act.number;
    // Every act but the latest is dropped once no waiting press refers to it, which keeps acts
    // bounded by waiting presses plus one.
    std::erase_if(presses.acts, [&](const Act& earlier) {
        return earlier.number != latest && std::none_of(presses.waiting.begin(), presses.waiting.end(),
                                                        [&](const auto& press) { return press.act == earlier.number; });
    });
    // A new press lifts the block that note_page_started set on leaving outside.
    presses.page_left = false;
}

bool press_waiting(const Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    // Once a page has begun loading since the last press, nothing leaves outside; the other kinds
    // of leaving may still take the press.
    if (presses.page_left && leaving == Leaving::Outside) return false;
    return std::any_of(presses.waiting.begin(), presses.waiting.end(),
                       [&](const auto& press) { return may_let_out(presses, press, leaving, now); });
}

std::optional<Act> take_press(Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    if (!press_waiting(presses, leaving, now)) return std::nullopt;
    // Presses are pushed at the back, so the first match is the oldest.
    const auto oldest = std::find_if(presses.waiting.begin(), presses.waiting.end(),
                                     [&](const auto& press) { return may_let_out(presses, press, leaving, now); });
    Act* act = act_of(presses, oldest->act);
    presses.waiting.erase(oldest);
    // A press whose act is gone yields a default Act, with no let_out or led_to_organization
    // recorded.
    if (!act) return Act{};
    // Only the first take marks the act; later takes keep the first kind.
    if (!act->let_out) act->let_out = leaving;
    return *act;
}

void note_page_started(Presses& presses, bool of_organization) {
    // press_waiting refuses leaving outside while this stays set, until note_press clears it.
    presses.page_left = true;
    for (auto& act : presses.acts)
        if (!act.led_to_organization) act.led_to_organization = of_organization;
}

} // namespace ks::desktop
