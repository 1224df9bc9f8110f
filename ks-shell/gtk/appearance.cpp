// What the page learns of the system: its preferred language and its colour-scheme preference.
#include "internal.hpp"

#include <string>

namespace ks::shell::gtk {

// Only the first usable entry of GLib's language list (most preferred first) reaches WebKit, as a
// single tag. For example, "de_DE.UTF-8@euro" loses ".UTF-8@euro" and becomes "de-DE". When no
// entry is usable, the page is offered en-US.
void apply_locale_languages(WebKitWebContext* context) {
    std::string tag;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string n = *name;
        if (n == "C" || n == "POSIX") continue;
        n = n.substr(0, n.find_first_of(".@"));
        // Checked again after stripping, since an entry such as "C.UTF-8" only becomes "C" here.
        if (n.empty() || n == "C" || n == "POSIX") continue;
        for (char& c : n)
            if (c == '_') c = '-';
        tag = n;
        break;
    }
    if (tag.empty()) tag = "en-US";
    const gchar* languages[] = {tag.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
}

namespace {

// The desktop portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 no preference.
void apply_scheme(GVariant* value) {
    // Takes over the caller's reference. Each nested variant is unwrapped and its outer layer
    // released, so exactly one reference is held from here to the final unref.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    // Any other type changes nothing. Only 1 asks for dark; 2 and 0 both clear the dark
    // preference.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(value);
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
    }
    g_variant_unref(value);
}

void on_setting_changed(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The strings are borrowed from parameters, but "v" yields a new reference that every path
    // below must release: apply_scheme takes it, otherwise it is unreffed.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        apply_scheme(value);
    else if (value)
        g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    // A failed or timed-out read leaves the setting as it was, and its error is not kept.
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    apply_scheme(value);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy) return; // no session bus or no portal: the theme's own preference stays
    // Connected before the read is sent, so a change made while the read is pending still reaches
    // the handler. The read itself gives up after 2000 ms.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(on_setting_changed), nullptr);
    g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
    // The proxy lives as long as the process: it carries the live updates.
}

} // namespace

void follow_colour_scheme() {
    // Returns at once. on_proxy runs later from the calling thread's main context, and properties
    // are not loaded because only the Read call and the signal are used.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", nullptr, on_proxy, nullptr);
}

Result<void> set_default_icon(const std::vector<unsigned char>& png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return Error("no PNG loader");
    GErrorPtr error;
    bool read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out());
    if (read) read = gdk_pixbuf_loader_close(loader.get(), error.out());
    if (!read) {
        // No GError is passed here because error may already hold the failure, and a set GError
        // must not be set again.
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return Error::of(error_text(error, "the icon does not read"));
    }
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!icon) return Error("the icon does not read");
    gtk_window_set_default_icon(icon);
    return {};
}

} // namespace ks::shell::gtk
