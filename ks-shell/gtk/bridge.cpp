// The command bridge: a relay script in a private script world, injected only into top-frame
// documents of the app-page origin, forwards the page's "kestrune-invoke" events to a message
// handler of that world; page scripts, frames and other origins never see the handler.
#include "internal.hpp"
#include "ks/shell/gtk/bridge.hpp"

#include <ks/base/log.hpp>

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

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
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
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);

    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::weak_ptr<App> weak_app = app->handle();
    Reply answer([weak_app, js, reply](std::string json) {
        auto deliver = [js, reply, json = std::move(json)] {
            JSCValue* v = jsc_value_new_string(js, json.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        auto app = weak_app.lock();
        if (!app) return;
        if (app->on_main_thread())
            deliver();
        else
            (void)app->post(std::move(deliver));
    });
    app->config().commands.dispatch(app->handle(), window->label(), message, std::move(answer));
    return TRUE;
}

} // namespace

void add_bridge_relay(WebKitUserContentManager* content) {
    const std::string app_pages = std::string(app_origin) + "/*";
    const char* allow[] = {app_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        world_name, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, world_name);
}

void install_bridge(GtkShellWindow& window, WebKitUserContentManager* content) {
    add_bridge_relay(content);
    g_signal_connect_data(content, bridge_message_signal, G_CALLBACK(on_message),
                          new BridgeTarget{window.weak_from_this()},
                          [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
                          GConnectFlags(0));
}

} // namespace ks::shell::gtk
