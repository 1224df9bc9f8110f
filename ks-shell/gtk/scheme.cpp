// The app-page origin: the "kestrune" scheme answered by the application's page server.
#include "internal.hpp"

namespace ks::shell::gtk {

namespace {

// The body moves into a heap vector that the GBytes owns and frees when its last reference drops.
// The input stream holds its own reference, so dropping this one after the response is built
// leaves the data alive.
void finish(WebKitURISchemeRequest* request, PageResponse response) {
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With an empty content type, no Content-Type is set here; only the handler's own headers
    // remain.
    if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
        // fetch() sees the content type only through the headers.
        soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    }
    // append keeps repeated names, so headers from the page server are added as given, next to the
    // Content-Type set above.
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// The answer used for 404s and for a page server that throws.
PageResponse text_answer(int status, std::string text) {
    PageResponse r;
    r.status = status;
    r.content_type = "text/plain";
    r.body.assign(text.begin(), text.end());
    return r;
}

// The window label and origin are filled only when the request comes from a shell window's view;
// otherwise they stay empty. Every branch finishes the request once: a non-app URL or no page
// server gets 404, and a throwing server gets 500.
void serve(WebKitURISchemeRequest* request, GtkShellApp* app) {
    PageRequest page;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    page.url = uri ? uri : "";
    if (auto* w = GtkShellWindow::from_view(webkit_uri_scheme_request_get_web_view(request))) {
        page.window = w->label();
        page.window_origin = w->first_origin();
    }
    if (!is_app_url(page.url)) {
        finish(request, text_answer(404, "no such page"));
        return;
    }
    if (!app->config().pages) {
        finish(request, text_answer(404, "no pages"));
        return;
    }
    finish(request, from_c("page server", text_answer(500, "the page server failed"),
                           [&] { return app->config().pages(page); }));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    from_c("scheme request", [&] { serve(request, static_cast<GtkShellApp*>(data)); });
}

} // namespace

void register_app_scheme(GtkShellApp& app, WebKitWebContext* context) {
    std::string scheme(app_scheme);
    // The app pointer is passed with no destroy notify, so nothing here frees or releases it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &app, nullptr);
    // Marking the scheme secure gives its pages a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

} // namespace ks::shell::gtk
