/*
 * Hosts an app page for tests in a real WebKit view inside a GTK window, answering every kestrune
 * request from the test's own server function and recording each bridge message the page sends.
 * Each bridge call is logged, then either takes the next answer queued for its command or is held
 * until release answers it; load and the destructor reject whatever is still held. All waiting
 * (load, eval, wait_for, wait_held, snapshot) runs the default GLib main context through
 * spin_until, so engine callbacks only arrive while a host method is spinning. eval wraps the
 * expression so the page hands back JSON text, parsed again here.
 */
#include "page_host.hpp"

#include "artefacts.hpp"

#include <ks/base/glib_handle.hpp>
#include <ks/shell/gtk/bridge.hpp>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace ks::test {

namespace {

using Clock = std::chrono::steady_clock;

// A load may wait for a web process to start (the host's first, and at times a later one that
// the engine starts for the next page), which a busy machine starts late.
constexpr std::chrono::seconds load_wait{120};
// A script's answer from the page.
constexpr std::chrono::seconds script_wait{20};
// A snapshot waits for the web process to paint the page, which a busy machine does late.
constexpr std::chrono::seconds snapshot_wait{60};

// Records, in the page's own world, every breach of the page's content security policy.
constexpr const char* violation_recorder = R"JS(
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (event) => window.__violations.push(event.violatedDirective + ' ' + event.blockedURI));
)JS";

// Runs the default main context until done() or the deadline.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds timeout) {
    // done is checked before the deadline, so a condition that is already true returns true even
    // with a zero timeout. An iteration that dispatched nothing sleeps 0.5 ms instead of spinning
    // hot. With done always false, as in settle and the destructor, it just runs the loop for the
    // whole time and returns false.
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
    return true;
}

// One script context of this process for the reply values, kept for the process's life:
// a script engine torn down and made anew for every reply is slow and not needed.
JSCContext* reply_context() {
    // The static is made once, on first use, and is never released.
    static JSCContext* context = jsc_context_new();
    return context;
}

void ensure_gtk() {
    // gtk_init_check runs only once per process, and a failure is remembered, so every later host
    // throws at once. setenv with overwrite 0 keeps a value the environment already has.
    static const bool ready = [] {
        // The accessibility bridge is not wanted and slows every start.
        setenv("NO_AT_BRIDGE", "1", 0);
        return gtk_init_check(nullptr, nullptr);
    }();
    if (!ready) throw std::runtime_error("no display for GTK");
}

} // namespace

void PrintTo(const BridgeCall& call, std::ostream* out) {
    *out << call.command << "(" << call.args.dump() << ")";
}

std::filesystem::path artefacts_dir() {
    return artefacts_dir(KS_BUILD_DIR);
}

// calls holds every bridge message in arrival order; queued holds answers per command, consumed
// first in, first out; held holds one reference per unanswered reply, taken in on_message and
// given back by release or drop_held.
struct PageHost::Impl {
    PageOptions options;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    bool loaded = false;
    std::vector<BridgeCall> calls;
    std::map<std::string, std::deque<BridgeAnswer>> queued;
    std::map<std::string, std::deque<WebKitScriptMessageReply*>> held;

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        ks::shell::PageRequest page;
        page.url = webkit_uri_scheme_request_get_uri(request);
        page.window = "main";
        page.window_origin = std::string(ks::shell::app_origin);
        // Each scheme request is answered synchronously, and is always described as coming from
        // window "main" at the app origin.
        const ks::shell::PageResponse answer = self->options.server(page);

        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Content-Type goes both into the response's content type and into its headers, before the
        // answer's own headers are appended.
        soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
        for (const auto& [name, value] : answer.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        BridgeCall call;
        char* text = jsc_value_to_string(message);
        // Parsing runs without exceptions, so text that is not JSON, or JSON that is not an
        // object, is still recorded, with an empty command and null args, and is queued or held
        // under the command "".
        nlohmann::json parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (parsed.is_object()) {
            call.command = parsed.value("command", std::string());
            call.args = parsed.contains("args") ? parsed["args"] : nlohmann::json();
        }
        self->calls.push_back(call);

        // Example: after queue("a", X), the first "a" message gets X at once and a second one is
        // held. Returning TRUE tells the engine the reply is handled here, now or later.
        auto& queue = self->queued[call.command];
        if (queue.empty()) {
            self->held[call.command].push_back(webkit_script_message_reply_ref(reply));
        } else {
            BridgeAnswer answer = std::move(queue.front());
            queue.pop_front();
            settle(reply, answer);
        }
        return TRUE;
    }

    // A rejected answer needs a string payload, or get throws. Otherwise the page receives a JSON
    // string: {"ok":true,"value":payload} for a value, and {"ok":false,"error":payload} for any
    // other kind.
    static void settle(WebKitScriptMessageReply* reply, const BridgeAnswer& answer) {
        if (answer.kind == BridgeAnswer::Kind::rejected) {
            webkit_script_message_reply_return_error_message(reply, answer.payload.get<std::string>().c_str());
            return;
        }
        nlohmann::json body = {{"ok", answer.kind == BridgeAnswer::Kind::value}};
        body[answer.kind == BridgeAnswer::Kind::value ? "value" : "error"] = answer.payload;
        JSCValue* value = jsc_value_new_string(reply_context(), body.dump().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    // Each held reply is rejected with "dropped by the test" and its reference returned, so no
    // page promise stays pending across a load or past the host's end.
    void drop_held() {
        for (auto& [command, replies] : held)
            for (WebKitScriptMessageReply* reply : replies) {
                webkit_script_message_reply_return_error_message(reply, "dropped by the test");
                webkit_script_message_reply_unref(reply);
            }
        held.clear();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Only the finished event sets the flag; load clears it before each new page.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->loaded = true;
    }
};

// options must be moved in before anything reads them. The Impl lives on the heap and never moves,
// so the &s handed to the scheme and the signals stays valid for the host's life.
PageHost::PageHost(PageOptions options) : impl_(std::make_unique<Impl>()) {
    ensure_gtk();
    impl_->options = std::move(options);
    Impl& s = *impl_;

    // The dark preference is a process-wide GTK setting, so it reaches every host, not just this
    // one.
    set_dark(s.options.dark);

    s.context = webkit_web_context_new_ephemeral();
    const char* languages[] = {s.options.language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(s.context, languages);
    webkit_web_context_register_uri_scheme(s.context, "kestrune", &Impl::serve, &s, nullptr);

    s.content = webkit_user_content_manager_new();
    // The shell's own relay, so the page is tested against the bridge it runs with.
    ks::shell::gtk::add_bridge_relay(s.content);
    const char* allow[] = {"kestrune://app/*", nullptr};
    WebKitUserScript* recorder = webkit_user_script_new(violation_recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(s.content, recorder);
    webkit_user_script_unref(recorder);
    g_signal_connect(s.content, ks::shell::gtk::bridge_message_signal, G_CALLBACK(&Impl::on_message), &s);

    s.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", s.content, nullptr));
    g_signal_connect(s.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(s.window), s.options.width, s.options.height);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    gtk_widget_show_all(s.window);
}

PageHost::~PageHost() {
    Impl& s = *impl_;
    // Held replies are answered before the window goes; destroying the window also destroys the
    // view it contains.
    s.drop_held();
    if (s.window) gtk_widget_destroy(s.window);
    if (s.content) g_object_unref(s.content);
    if (s.context) g_object_unref(s.context);
    // Let the destruction reach the web process before the next host starts.
    spin_until([] { return false; }, std::chrono::milliseconds(10));
}

// Clearing held replies, calls and the flag first means calls() lists only this page's messages.
// Example: path "index.html" loads app_origin + "/index.html". The result is false if the load has
// not finished within 120 s.
bool PageHost::load(const std::string& path) {
    Impl& s = *impl_;
    s.drop_held();
    s.calls.clear();
    s.loaded = false;
    const std::string url = std::string(ks::shell::app_origin) + "/" + path;
    webkit_web_view_load_uri(s.view, url.c_str());
    return spin_until([&] { return s.loaded; }, load_wait);
}

nlohmann::json PageHost::eval(const std::string& expression) {
    Impl& s = *impl_;
    struct Result {
        bool done = false;
        std::string json;
        std::string error;
    };
    // Shared with the answer, which may come after the wait gave up.
    const auto result = std::make_shared<Result>();
    // JSON.stringify(undefined) gives no string, so undefined is turned into 'null' here. The page
    // returns JSON text, which is parsed again below.
    const std::string script =
        "(() => { const v = (" + expression + "); return v === undefined ? 'null' : JSON.stringify(v); })()";
    webkit_web_view_evaluate_javascript(
        s.view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // The callback owns the heap copy of the shared pointer and deletes it, so Result
            // stays alive even when the wait has already given up.
            const std::unique_ptr<std::shared_ptr<Result>> kept(static_cast<std::shared_ptr<Result>*>(data));
            auto* r = kept->get();
            ks::GErrorPtr error;
            const ks::GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, error.out()));
            if (error) {
                r->error = error->message;
            } else {
                const ks::GFreePtr<char> text(jsc_value_to_string(value.get()));
                r->json = text ? text.get() : "null";
            }
            r->done = true;
        },
        new std::shared_ptr<Result>(result));
    // A timeout and a script error both throw, naming the expression.
    if (!spin_until([&] { return result->done; }, script_wait))
        throw std::runtime_error("script timed out: " + expression);
    if (!result->error.empty()) throw std::runtime_error(result->error + " in: " + expression);
    return nlohmann::json::parse(result->json);
}

bool PageHost::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is coerced to a boolean in the page and checked about every 5 ms of loop
        // time. An error in the script throws out of this call rather than counting as false.
        if (eval("!!(" + condition + ")") == true) return true;
        if (Clock::now() >= deadline) return false;
        settle(std::chrono::milliseconds(5));
    }
}

void PageHost::settle(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

void PageHost::queue(const std::string& command, BridgeAnswer answer) {
    impl_->queued[command].push_back(std::move(answer));
}

// newest picks the latest held reply, otherwise the oldest; with two held, release(..., true)
// answers the second. Returns false when nothing is held for the command.
bool PageHost::release(const std::string& command, BridgeAnswer answer, bool newest) {
    auto& replies = impl_->held[command];
    if (replies.empty()) return false;
    WebKitScriptMessageReply* reply = newest ? replies.back() : replies.front();
    if (newest)
        replies.pop_back();
    else
        replies.pop_front();
    Impl::settle(reply, answer);
    webkit_script_message_reply_unref(reply);
    return true;
}

bool PageHost::wait_held(const std::string& command, std::size_t count, std::chrono::milliseconds timeout) {
    // held counts only replies still waiting, so released or dropped ones no longer count toward
    // count.
    return spin_until([&] { return held(command) >= count; }, timeout);
}

void PageHost::type(const std::string& keys) {
    Impl& s = *impl_;
    GtkWidget* view = GTK_WIDGET(s.view);
    gtk_window_present(GTK_WINDOW(s.window));
    gtk_widget_grab_focus(view);
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(view));
    for (const char c : keys) {
        // A newline becomes Return, and every other byte maps to a keyval on its own, so
        // multi-byte UTF-8 text arrives as separate bytes.
        const guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(static_cast<guchar>(c));
        GdkKeymapKey* found = nullptr;
        gint count = 0;
        guint16 code = 0;
        // The hardware keycode comes from the first keymap entry, or stays 0 when the keyval has
        // none.
        if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &found, &count) && count > 0)
            code = static_cast<guint16>(found[0].keycode);
        g_free(found);
        // Each character sends a press and then a release through GTK's normal dispatch, as
        // non-synthetic events from the default seat's keyboard; the window reference taken here
        // is released by gdk_event_free.
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            event->key.send_event = FALSE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.keyval = keyval;
            event->key.hardware_keycode = code;
            gdk_event_set_device(event,
                                 gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(view))));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }
    // A short spin lets the page handle the keys before type returns.
    settle(std::chrono::milliseconds(10));
}

void PageHost::set_language(const std::string& language) {
    const char* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(impl_->context, languages);
}

std::size_t PageHost::held(const std::string& command) const {
    const auto found = impl_->held.find(command);
    return found == impl_->held.end() ? 0 : found->second.size();
}

void PageHost::clear_queue() {
    impl_->queued.clear();
}

const std::vector<BridgeCall>& PageHost::calls() const {
    return impl_->calls;
}

void PageHost::resize(int width, int height) {
    gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
    const std::string check =
        "innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height);
    (void)wait_for(check, std::chrono::seconds(2)); // callers assert on the layout the size leads to
}

void PageHost::set_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool PageHost::snapshot(const std::filesystem::path& png) {
    Impl& s = *impl_;
    struct Result {
        bool done = false;
        bool ok = false;
        std::string path;
        std::string error;
    };
    // Shared with the answer, which may come after the wait gave up.
    const auto result = std::make_shared<Result>(Result{false, false, png.string(), {}});
    webkit_web_view_get_snapshot(
        s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            const std::unique_ptr<std::shared_ptr<Result>> kept(static_cast<std::shared_ptr<Result>*>(data));
            auto* r = kept->get();
            GError* error = nullptr;
            // Only the visible region is captured. Every failure, a timeout, no surface or a write
            // error, is reported on stderr and yields false.
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (surface) {
                const cairo_status_t written = cairo_surface_write_to_png(surface, r->path.c_str());
                r->ok = written == CAIRO_STATUS_SUCCESS;
                if (!r->ok) r->error = cairo_status_to_string(written);
                cairo_surface_destroy(surface);
            } else {
                r->error = error ? error->message : "no picture";
            }
            if (error) g_error_free(error);
            r->done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!spin_until([&] { return result->done; }, snapshot_wait)) {
        std::cerr << "snapshot of " << png << ": no picture within " << snapshot_wait.count() << " s\n";
        return false;
    }
    if (!result->ok) std::cerr << "snapshot of " << png << ": " << result->error << "\n";
    return result->ok;
}

} // namespace ks::test
