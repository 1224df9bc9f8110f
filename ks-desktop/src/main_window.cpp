// Steering the main window.
#include <ks/base/log.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/presses.hpp>
#include <ks/shell/pages.hpp>

#include <string>

namespace ks::desktop {

ks::url::Url page_url() {
    // The constant always parses.
    return *ks::url::Url::parse(std::string(ks::shell::app_origin) + "/index.html");
}

// page_url("connect") gives the app's index.html with the query pair view=connect.
ks::url::Url page_url(std::string_view view) {
    auto url = page_url();
    url.append_query_pair("view", view);
    return url;
}

// The attempt pair is appended after the view pair, e.g. view=X then attempt=3.
ks::url::Url attempt_page_url(std::string_view view, std::uint64_t attempt) {
    auto url = page_url(view);
    url.append_query_pair("attempt", std::to_string(attempt));
    return url;
}

// The count rises before the window is looked up, so it counts requests even when there is no
// window or navigate fails. It returns this call's number (old value plus one), which the
// navigation policy stores in WayHome to compare against later.
std::uint64_t navigate_main(Desktop& desktop, const ks::url::Url& url) {
    const auto counted = desktop.navigations.fetch_add(1, std::memory_order_seq_cst) + 1;
    auto window = desktop.app ? desktop.app->window(main_label) : nullptr;
    if (!window) return counted;
    if (auto done = window->navigate(url.href()); !done)
        KS_ERROR("ks_desktop", "the window did not navigate", {"err", done.error().message()}, {"url", url.href()});
    return counted;
}

// The clock is read before the lock is taken, so the time stays the same for the whole take.
std::optional<Act> take_press_for_launch(Desktop& desktop, Leaving leaving) {
    const auto now = desktop.clock->now();
    return desktop.presses.with([&](Presses& presses) { return take_press(presses, leaving, now); });
}

// A null app or a missing main window leaves nothing to do.
void bring_main_forward(const AppHandle& app) {
    auto window = app ? app->window(main_label) : nullptr;
    if (!window) return;
    // These fail only when the window closed meanwhile; then there is nothing to bring forward.
    (void)window->unminimize();
    (void)window->focus();
}

std::optional<ks::url::Url> organization_address(const Desktop& desktop) {
    return desktop.address.get();
}

// With a known address the window goes to its /sign-in page. Without one, or when the join fails,
// it shows the app's connect view.
void show_start_page(Desktop& desktop) {
    if (auto address = organization_address(desktop)) {
        if (auto sign_in = address->join("/sign-in")) {
            navigate_main(desktop, *sign_in);
            return;
        }
    }
    navigate_main(desktop, page_url("connect"));
}

} // namespace ks::desktop
