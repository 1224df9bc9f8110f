// Setup of the desktop application and the restore of the saved organization at start.
#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/http_server.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/app_menu.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/downloads.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/navigation_policy.hpp>
#include <ks/desktop/settings.hpp>
#include <ks/desktop/setup.hpp>
#include <ks/desktop/sign_in/loopback.hpp>
#include <ks/desktop/update/updater.hpp>
#include <ks/local/api.hpp>
#include <ks/local/service.hpp>
#include <ks/shell/pages.hpp>

#include <string>

namespace ks::desktop {
namespace {

ks::shell::Error fail(std::string text) {
    return ks::shell::Error::of(std::move(text));
}

} // namespace

// With a saved organization the window opens on the "opening" page, otherwise on the default
// page_url().
ks::url::Url first_page(bool organization_saved) {
    return organization_saved ? page_url("opening") : page_url();
}

namespace {

// The services behind the pages: the HTTP client, the local service and its API, the sign-in
// loopback, and the shared state over them, registered before the loopback serves (its
// handlers look the state up). A missing or unreadable saved organization is none, silently.
ks::shell::Result<std::shared_ptr<Desktop>> make_services(const AppHandle& app) {
    auto data_dir = app->data_dir();
    if (!data_dir) return fail("the application data folder cannot be found: " + data_dir.error().message());
    const auto settings_path = *data_dir / "settings.json";
    // This is read once, before anything starts, so the service and the Desktop receive the same
    // saved address; any read or parse failure simply gives nullopt.
    const std::optional<ks::url::Url> saved = read_saved_address(settings_path);

    ks::http::ClientOptions options;
    options.user_agent = std::string(config::user_agent);
    // Connecting is capped at 10 seconds, and each whole request at 30.
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(30);
    auto client = ks::http::Client::create(std::move(options));
    if (!client) return fail("the HTTP client cannot be built: " + client.error().message());

    auto session = std::make_shared<agent::WindowSession>(app);
    auto service = ks::local::open_service(*client, session, *data_dir / "folders.json");
    // Without a saved address, set_origin is not called at all.
    if (saved) ks::local::set_origin(*service, *saved);

    // Bound and serving when start_api returns.
    auto endpoint = ks::local::api::start_api(service, app->executor());
    if (!endpoint) return fail("the local API did not start: " + endpoint.error().message());

    // The bound socket closes itself on failure.
    auto listener = ks::http::bind_loopback();
    if (!listener) return fail("the sign-in loopback cannot listen: " + listener.error().message());
    // The port is read now because the listener is moved into the serve task below, while the
    // Desktop and the router still need the number.
    const std::uint16_t loopback_port = listener->port();

    auto desktop = std::make_shared<Desktop>(app, *client, saved, settings_path, service, *endpoint,
                                             std::make_shared<kept::System>(), loopback_port);
    // A second setup on the same app stops here, before anything is served.
    if (!app->manage(desktop)) return fail("the desktop state is registered already");

    // Nothing after this point can fail, so the listener handed over here is always served.
    ks::async::spawn(app->executor(),
                     sign_in::serve_loopback(std::move(*listener), sign_in::loopback_router({app, loopback_port})),
                     "serve_loopback");
    return desktop;
}

ks::shell::Result<void> set_app_menu(const AppHandle& app) {
    if (auto menu = app->set_menu(app_menu()); !menu)
        return fail("the app menu cannot be set: " + menu.error().message());
    // Menu events are dispatched by id alone, with the handle of the app that raised them.
    app->on_menu_event([](const AppHandle& from, const ks::shell::MenuEvent& event) { on_menu_event(from, event.id); });
    return {};
}

ks::shell::Result<void> make_main_window(const AppHandle& app, const std::shared_ptr<Desktop>& desktop,
                                         bool organization_saved) {
    ks::shell::WindowSpec spec;
    spec.label = std::string(main_label);
    spec.url = first_page(organization_saved).href();
    spec.title = std::string(config::main_window_title);
    spec.inner_size = {1280, 800};
    spec.min_inner_size = ks::shell::Size{900, 600};
    spec.init_script = std::string(main_init_script);
    spec.command_bridge = true;
    spec.on_navigation = main_window_navigation(app, desktop);
    spec.on_new_window = main_window_new_window(app, desktop);
    spec.on_page_load = main_window_page_load(desktop);
    spec.on_press = main_window_press(desktop);
    auto downloads = app->downloads_dir();
    // A missing downloads folder becomes nullopt rather than failing the window build.
    spec.on_download = on_download(downloads ? std::optional(*downloads) : std::nullopt);
    if (auto window = app->build_window(std::move(spec)); !window)
        return fail("the main window cannot be built: " + window.error().message());
    return {};
}

// The background tasks: the restore of the saved organization, the updates, the agent.
// Setup waits for none of them.
void start_tasks(const AppHandle& app, const std::shared_ptr<Desktop>& desktop, bool updates) {
    // A restore is spawned only when there is a current organization. The navigation counter is
    // captured now so the restore can tell later whether the user navigated in between.
    if (auto address = organization_address(*desktop)) {
        const auto snapshot = desktop->navigations.load();
        ks::async::spawn(app->executor(), restore_at_start(*address, desktop, snapshot), "restore_at_start");
    }
    if (updates) {
        // The desktop's registration above succeeded, so this app has no Pending yet.
        (void)app->manage(std::make_shared<update::Pending>());
        update::start_updates(app);
    }
    // The agent starts whether or not updates are enabled.
    ks::async::spawn(app->executor(), agent::start_agent(app), "start_agent");
}

} // namespace

ks::shell::Result<void> setup(const AppHandle& app, bool updates) {
    auto desktop = make_services(app);
    // Each step's failure is returned as-is and ends setup: without services there is no menu,
    // without a menu no window, and tasks start only once the window is built.
    if (!desktop) return desktop.error();
    if (auto menu = set_app_menu(app); !menu) return menu;

    const auto origin = organization_address(**desktop);
    KS_INFO("ks_desktop", "starting", {"origin", origin ? origin->href() : std::string("none")},
            {"loopback", (*desktop)->loopback_port});

    // origin.has_value() picks the first page, so the window opens on "opening" exactly when a
    // restore will be spawned.
    if (auto window = make_main_window(app, *desktop, origin.has_value()); !window) return window;
    start_tasks(app, *desktop, updates);
    return {};
}

boost::asio::awaitable<void> restore_at_start(ks::url::Url saved, std::shared_ptr<Desktop> desktop,
                                              std::uint64_t navigations) {
    co_await kept::restore(desktop, saved);
    const auto address = organization_address(*desktop);
    // The window is steered only when the organization is still the restored one and the counter
    // has not moved. For example, a snapshot of 3 against a current value of 4 means the user
    // navigated, so the window is left where it is.
    if (address && address->href() == saved.href() && desktop->navigations.load() == navigations)
        navigate_main(*desktop, saved);
}

} // namespace ks::desktop
