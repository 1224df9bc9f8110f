#include <ks/desktop/presses.hpp>

namespace ks::desktop {

void note_press(Presses& presses, ks::clock::Monotonic::time_point now) {
    ++presses.count;
    presses.last = now;
    presses.taken = false;
}

bool press_waiting(const Presses& presses, ks::clock::Monotonic::time_point now) {
    if (!presses.last || presses.taken) return false;
    return ks::clock::within(*presses.last, press_span, now);
}

bool take_press(Presses& presses, ks::clock::Monotonic::time_point now) {
    if (!press_waiting(presses, now)) return false;
    presses.taken = true;
    return true;
}

void note_page_started(Presses& presses) {
    presses.taken = true;
}

} // namespace ks::desktop
