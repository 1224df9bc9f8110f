// The command bridge: a relay script in a private script world, injected only into top-frame
// documents of the app-page origin, forwards the page's "kestrune-invoke" events to a message
// handler of that world; page scripts, frames and other origins never see the handler.
#include "ks/shell/gtk/bridge.hpp"
#include "internal.hpp"

#include <mutex>
#include <new>
#include <optional>

namespace ks::shell::gtk {

namespace {

constexpr const char* world_name = "kestrune-bridge";
constexpr const char* handler_name = "kestrune";

constexpr const char* relay_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrune;
  if (!handler) return;
  const send = (reply) => {
    document.dispatchEvent(new CustomEvent("kestrune-reply", { detail: JSON.stringify(reply) }));
  };
  document.addEventListener("kestrune-invoke", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let id;
    try { id = JSON.parse(detail).id; } catch (e) { return; }
    handler.postMessage(detail).then((text) => {
      let reply;
      try { reply = JSON.parse(text); } catch (e) { reply = { ok: false, error: "the reply is not JSON" }; }
      send(Object.assign({ id }, reply));
    }, (error) => {
      send({ id, ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  });
})();)JS";

struct BridgeTarget {
    std::weak_ptr<GtkShellWindow> window;
};

using ReplyPtr = unique_handle<WebKitScriptMessageReply*, release_with<webkit_script_message_reply_unref>>;

// The page's promise for one message, settled once on the GTK thread: with the answer, or with
// an error when the application is gone before it answers or drops the answer. Its GLib
// references travel with the settling job, so they are released on the GTK thread too.
class PagePromise {
public:
    PagePromise(JSCContext* js, WebKitScriptMessageReply* reply)
        : js_(JSC_CONTEXT(g_object_ref(js))), reply_(webkit_script_message_reply_ref(reply)) {}
    PagePromise(const PagePromise&) = delete;
    PagePromise& operator=(const PagePromise&) = delete;
    ~PagePromise() { settle(std::nullopt, nullptr); }

    // `json` settles it with a value; without one it fails with the application gone.
    // `app` (may be null) answers on its own thread at once; calls after the first do nothing.
    void settle(std::optional<std::string> json, const App* app) noexcept {
        std::unique_ptr<Settle> job;
        {
            std::lock_guard lock(mutex_);
            if (!reply_) return;
            job.reset(new (std::nothrow) Settle{std::move(js_), std::move(reply_), std::move(json)});
        }
        if (!job) return;
        if (app && app->on_main_thread()) {
            run(job.get());
            return;
        }
        // The default main context outlives the application object, so the page hears the
        // failure even when the application is gone.
        g_idle_add_full(G_PRIORITY_DEFAULT, run, job.release(),
                        [](gpointer data) { delete static_cast<Settle*>(data); });
    }

private:
    struct Settle {
        GObjectPtr<JSCContext> js;
        ReplyPtr reply;
        std::optional<std::string> json;
    };

    static gboolean run(gpointer data) {
        auto* job = static_cast<Settle*>(data);
        if (job->json) {
            GObjectPtr<JSCValue> value(jsc_value_new_string(job->js.get(), job->json->c_str()));
            webkit_script_message_reply_return_value(job->reply.get(), value.get());
        } else {
            webkit_script_message_reply_return_error_message(job->reply.get(), "the application is gone");
        }
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    GObjectPtr<JSCContext> js_;
    ReplyPtr reply_;
};

gboolean receive(JSCValue* value, WebKitScriptMessageReply* reply, BridgeTarget* target) {
    auto window = target->window.lock();
    if (!window || !window->alive() || !window->view()) {
        webkit_script_message_reply_return_error_message(reply, "commands are not available here");
        return TRUE;
    }
    // The relay only runs on the app-page origin; check the main frame's page all the same.
    const char* uri = webkit_web_view_get_uri(window->view());
    if (!window->spec().command_bridge || !uri || !is_app_url(uri)) {
        webkit_script_message_reply_return_error_message(reply, "commands are not available here");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the command message is not a string");
        return TRUE;
    }
    auto app = window->app();
    if (!app) {
        webkit_script_message_reply_return_error_message(reply, "the application is gone");
        return TRUE;
    }
    const GFreePtr<char> text(jsc_value_to_string(value));
    std::string message = text ? text.get() : "";

    auto promise = std::make_shared<PagePromise>(jsc_value_get_context(value), reply);
    std::weak_ptr<App> weak_app = app->handle();
    Reply answer([weak_app, promise](std::string json) {
        auto app = weak_app.lock();
        if (!app) {
            promise->settle(std::nullopt, nullptr);
            return;
        }
        promise->settle(std::move(json), app.get());
    });
    app->config().commands.dispatch(app->handle(), window->label(), message, std::move(answer));
    return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    return from_c("command bridge", TRUE, [&] { return receive(value, reply, static_cast<BridgeTarget*>(data)); });
}

} // namespace

void add_bridge_relay(WebKitUserContentManager* content) {
    const std::string app_pages = std::string(app_origin) + "/*";
    const char* allow[] = {app_pages.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new_for_world(relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, world_name);
}

void install_bridge(GtkShellWindow& window, WebKitUserContentManager* content) {
    add_bridge_relay(content);
    g_signal_connect_data(
        content, bridge_message_signal, G_CALLBACK(on_message), new BridgeTarget{window.weak_from_this()},
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));
}

} // namespace ks::shell::gtk
