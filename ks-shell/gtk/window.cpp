// Web-view windows: building, requests from any thread, and the engine's policy signals.
#include "internal.hpp"

#include <ks/base/log.hpp>

#include <ks/base/url.hpp>

#include <utility>

namespace ks::shell::gtk {

namespace {

constexpr const char* window_key = "ks-shell-window";

std::string origin_of(const std::string& text) {
    const auto url = ks::url::Url::parse(text);
    return url ? ks::url::authority_origin(*url) : std::string();
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    auto* w = GtkShellWindow::from_view(view);
    if (!w) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The decision does not say which frame navigates, so main_frame stays unset.
        NavigationRequest request{uri ? uri : "", std::nullopt,
                                  webkit_navigation_action_is_user_gesture(action) != FALSE};
        bool allowed = true;
        if (w->spec().on_navigation) {
            allowed = false;
            from_c("navigation", [&] { allowed = w->spec().on_navigation(request); });
        }
        if (allowed) {
            w->loads().navigation_allowed(request.url);
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link with a new-window target: the handler decides; the engine opens nothing.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (w->spec().on_new_window)
            from_c("new-window", [&] {
                w->spec().on_new_window(
                    NewWindowRequest{uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE});
            });
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    return from_c("decide-policy", FALSE, [&] { return decide_policy(view, decision, type); });
}

// window.open() arrives here only (no policy decision); returning no view refuses it.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    auto* w = GtkShellWindow::from_view(view);
    if (w && w->spec().on_new_window) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        from_c("new-window", [&] {
            w->spec().on_new_window(
                NewWindowRequest{uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE});
        });
    }
    return nullptr;
}

// The load events are the main frame's alone, and so is the URI of the web view that a
// redirect or a commit shows; at a load's start that URI still names the page before.
void load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    auto* w = GtkShellWindow::from_view(view);
    if (!w) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    switch (event) {
    case WEBKIT_LOAD_STARTED: w->load_started(); break;
    case WEBKIT_LOAD_REDIRECTED: w->loads().redirected(url); break;
    case WEBKIT_LOAD_COMMITTED: w->loads().committed(url); break;
    case WEBKIT_LOAD_FINISHED: w->loads().finished(); break;
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    from_c("load-changed", [&] { load_changed(view, event); });
}

// A resource of a frame sends its request again at each redirect: a frame whose address answers
// a redirect goes on there, and the navigation allowed for the redirect went to that frame.
void on_resource_sent_request(WebKitWebResource*, WebKitURIRequest* request, WebKitURIResponse* redirected,
                              gpointer view) {
    from_c("sent-request", [&] {
        if (!redirected) return;
        auto* w = GtkShellWindow::from_view(WEBKIT_WEB_VIEW(view));
        if (!w) return;
        const char* uri = webkit_uri_request_get_uri(request);
        w->loads().resource_redirected(uri ? uri : "");
    });
}

// The engine announces each resource with the frame it loads in: only the main frame's main
// resource is the web view's main resource. Its request is the URL the window's own load
// starts with, whichever frames' navigations were decided around it. Any other resource may be
// a frame's page, which tells that a navigation allowed meanwhile went to a frame.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
    from_c("resource-load-started", [&] {
        auto* w = GtkShellWindow::from_view(view);
        if (!w) return;
        const char* uri = webkit_uri_request_get_uri(request);
        if (resource == webkit_web_view_get_main_resource(view)) {
            w->loads().main_resource(uri ? uri : "");
            return;
        }
        w->loads().resource_started(uri ? uri : "");
        // Disconnected when the view goes, whichever lives longer.
        g_signal_connect_object(resource, "sent-request", G_CALLBACK(on_resource_sent_request), view, GConnectFlags{});
    });
}

// A load that fails after the window was asked to go elsewhere shows no error page: the
// engine would load its error page in place of the asked navigation, which may already be on
// its way, and leave the window there. A load that fails before its main resource started is
// reported with the main frame's failing URL, unless another load cancelled it or the
// navigation handler refused it (a redirect to a page the window must not show).
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
    return from_c("load-failed", FALSE, [&]() -> gboolean {
        auto* w = GtkShellWindow::from_view(view);
        if (!w) return FALSE;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            (error && error->domain == WEBKIT_POLICY_ERROR))
            w->loads().dropped();
        else
            w->loads().failed(failing_uri ? failing_uri : "");
        return w->left_since_load_start() ? TRUE : FALSE;
    });
}

// A press of a mouse button or a key that reaches the web view, before the page gets it. The
// engine hands a key that the page left alone back to the window, which passes it through the
// web view once more: that second pass is the same press (the same time and key).
gboolean on_press_event(GtkWidget* widget, GdkEvent* event, gpointer) {
    from_c("press", [&] {
        auto* w = GtkShellWindow::from_view(WEBKIT_WEB_VIEW(widget));
        if (!w || !w->spec().on_press) return;
        const auto type = gdk_event_get_event_type(event);
        Press press;
        if (type == GDK_KEY_PRESS) {
            if (!w->first_pass(event->key.time, event->key.hardware_keycode)) return;
            const char* name = gdk_keyval_name(event->key.keyval);
            press = {Press::Kind::Key, name ? name : ""};
        } else if (type != GDK_BUTTON_PRESS) {
            return; // the engine's own double and triple presses follow a press already reported
        }
        w->spec().on_press(press);
    });
    return FALSE;
}

// The height of the application window's menu bar, which sits above the web view.
int menu_bar_height(GtkWidget* window) {
    int height = 0;
    gtk_container_forall(
        GTK_CONTAINER(window),
        [](GtkWidget* child, gpointer data) {
            if (GTK_IS_MENU_BAR(child) && gtk_widget_get_visible(child)) {
                int minimum = 0, natural = 0;
                gtk_widget_get_preferred_height(child, &minimum, &natural);
                *static_cast<int*>(data) = natural;
            }
        },
        &height);
    return height;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    from_c("notify::uri", [&] {
        auto* w = GtkShellWindow::from_view(view);
        if (!w) return;
        const char* uri = webkit_web_view_get_uri(view);
        w->set_current_url(uri);
        w->loads().address_changed(uri ? uri : "");
    });
}

} // namespace

GtkShellWindow::GtkShellWindow(std::weak_ptr<GtkShellApp> app, WindowSpec spec)
    : app_(std::move(app)), spec_(std::move(spec)), first_origin_(origin_of(spec_.url)), current_url_(spec_.url),
      loads_(
          [this](const std::string& url, PageLoadPhase phase) {
              if (spec_.on_page_load) from_c("page-load", [&] { spec_.on_page_load(url, phase); });
          },
          [this](std::uint64_t hold) { hold_finish(hold); }) {}

GtkShellWindow::~GtkShellWindow() = default;

void GtkShellWindow::hold_finish(std::uint64_t hold) {
    struct Held {
        std::weak_ptr<GtkShellWindow> window;
        std::uint64_t hold;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(finish_hold_span.count()),
        +[](gpointer data) -> gboolean {
            from_c("finish-hold", [&] {
                const auto* held = static_cast<Held*>(data);
                if (auto w = held->window.lock(); w && w->alive()) w->loads().hold_lapsed(held->hold);
            });
            return G_SOURCE_REMOVE;
        },
        new Held{weak_from_this(), hold}, +[](gpointer data) { delete static_cast<Held*>(data); });
}

GtkShellWindow* GtkShellWindow::from_view(WebKitWebView* view) {
    if (!view) return nullptr;
    return static_cast<GtkShellWindow*>(g_object_get_data(G_OBJECT(view), window_key));
}

Result<void> GtkShellWindow::create(WebKitWebContext* context) {
    auto app = app_.lock();
    if (!app) return Error("the application is gone");

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!spec_.init_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(spec_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    if (spec_.command_bridge) install_bridge(*this, content.get());

    // The view takes its own references; the window owns the view through its widget tree.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Let script-opened windows reach the new-window handler instead of a popup blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_object_set_data(G_OBJECT(view_), window_key, this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press_event), nullptr);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(on_press_event), nullptr);
    self_ = shared_from_this();
    // The first page is asked for as soon as the view and its handlers exist (they need only
    // the view): the web process starts with it and comes up while the window is built.
    webkit_web_view_load_uri(view_, spec_.url.c_str());
    app->start_beside_first_page();

    window_ = gtk_application_window_new(app->gapp());
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    // The application window adds its menu bar when it is realized.
    gtk_widget_realize(window_);
    gtk_window_set_default_size(GTK_WINDOW(window_), spec_.inner_size.width,
                                spec_.inner_size.height + menu_bar_height(window_));
    if (spec_.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.min_inner_size->width, spec_.min_inner_size->height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         from_c("destroy", [&] { static_cast<GtkShellWindow*>(self)->destroyed(); });
                     }),
                     this);
    gtk_widget_show_all(window_);
    return {};
}

void GtkShellWindow::destroyed() {
    auto keep = std::move(self_); // may be the last reference: released when this returns
    alive_ = false;
    if (view_) g_object_set_data(G_OBJECT(view_), window_key, nullptr);
    view_ = nullptr;
    window_ = nullptr;
    if (auto app = app_.lock()) app->forget_window(spec_.label, this);
}

void GtkShellWindow::load_started() {
    asked_at_load_start_ = navigations_asked_.load();
    loads_.started();
}

void GtkShellWindow::set_current_url(const char* uri) {
    std::lock_guard lock(mutex_);
    current_url_ = uri ? uri : "";
}

Result<std::string> GtkShellWindow::url() const {
    if (!alive_) return window_gone();
    std::lock_guard lock(mutex_);
    return current_url_;
}

std::shared_ptr<App> GtkShellWindow::owner() const {
    return app_.lock();
}

Result<void> GtkShellWindow::request(std::function<void(GtkShellWindow&)> job) {
    // The window may close between the post and the job.
    return carry([self = shared_from_this(), job = std::move(job)](App&) {
        if (self->alive_ && self->window_) job(*self);
    });
}

Result<void> GtkShellWindow::navigate(std::string url) {
    if (!ks::url::Url::parse(url)) return Error::of("the URL does not parse: " + url);
    navigations_asked_.fetch_add(1);
    return request([url = std::move(url)](GtkShellWindow& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}

Result<void> GtkShellWindow::unminimize() {
    return request([](GtkShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Result<void> GtkShellWindow::show() {
    return request([](GtkShellWindow& w) { gtk_widget_show(w.window_); });
}

Result<void> GtkShellWindow::focus() {
    return request([](GtkShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

Result<void> GtkShellWindow::close() {
    return request([](GtkShellWindow& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

} // namespace ks::shell::gtk
