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

namespace {

bool lapsed(ks::clock::Monotonic::time_point press, ks::clock::Monotonic::time_point now) {
    return !ks::clock::within(press, press_span, now);
}

} // namespace

void note_press(Presses& presses, ks::clock::Monotonic::time_point now) {
    std::erase_if(presses.waiting, [&](auto press) { return lapsed(press, now); });
    ++presses.count;
    presses.waiting.push_back(now);
    presses.page_left = false;
}

bool press_waiting(const Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    if (presses.page_left && leaving == Leaving::Outside) return false;
    return std::any_of(presses.waiting.begin(), presses.waiting.end(), [&](auto press) { return !lapsed(press, now); });
}

bool take_press(Presses& presses, Leaving leaving, ks::clock::Monotonic::time_point now) {
    if (!press_waiting(presses, leaving, now)) return false;
    const auto oldest =
        std::find_if(presses.waiting.begin(), presses.waiting.end(), [&](auto press) { return !lapsed(press, now); });
    presses.waiting.erase(oldest);
    return true;
}

void note_page_started(Presses& presses) {
    presses.page_left = true;
}

} // namespace ks::desktop
