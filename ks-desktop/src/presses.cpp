#include <ks/desktop/presses.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace ks::desktop {

bool is_press(const ks::shell::Press& press) {
    if (press.kind == ks::shell::Press::Kind::Button) return true;
    constexpr std::array<std::string_view, 3> activating = {"Return", "KP_Enter", "space"};
    return std::find(activating.begin(), activating.end(), press.key) != activating.end();
}

void note_press(Presses& presses, ks::clock::Monotonic::time_point now) {
    ++presses.count;
    presses.last = now;
    presses.taken = false;
    presses.page_left = false;
}

bool press_waiting(const Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    if (!presses.last || presses.taken) return false;
    if (presses.page_left && leaving == Leaving::Outside) return false;
    return ks::clock::within(*presses.last, press_span, now);
}

bool take_press(Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    if (!press_waiting(presses, leaving, now)) return false;
    presses.taken = true;
    return true;
}

void note_page_started(Presses& presses) {
    presses.page_left = true;
}

} // namespace ks::desktop
