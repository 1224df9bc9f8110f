// The smallest WebKitGTK program that shows the app's page: one window, one web view, the
// page served from the files of ui/ under the custom scheme, with the same policy header.
// It writes "page load finished" to standard error when the page has loaded.
//
//   startup_floor <ui folder> <content security policy>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// The folder prefix and policy the scheme handler reads on every request; main keeps it static so
// the pointer given to WebKit stays valid.
struct Served {
    std::string folder;
    std::string policy;
};

// Chosen by suffix alone; any other file goes out as application/octet-stream.
const char* content_type(const std::string& path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* served = static_cast<const Served*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    gchar* bytes = nullptr;
    gsize length = 0;
    // Any ".." is refused; otherwise the path is appended to the folder as text, e.g. "ui" and
    // "/app.js" read "ui/app.js".
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents((served->folder + path).c_str(), &bytes, &length, nullptr)) {
        // A refused path and an unreadable file both end the request with the same not-found
        // error.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes the file's bytes and frees them with g_free when it is done.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type(path));
    // The policy header goes only on HTML pages; scripts, styles and images are served without it.
    if (path.ends_with(".html"))
        soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The handler drops its own references once the response is handed to the request.
    g_object_unref(response);
    g_object_unref(stream);
}

// load-changed fires for each load stage; only the finished stage prints the line the harness
// waits for.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "page load finished\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_floor <ui folder> <policy>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    static Served served{argv[1], argv[2]};
    WebKitWebContext* context = webkit_web_context_get_default();
    // Registered on the default context before the view is made, so the first load of the custom
    // scheme finds the handler.
    webkit_web_context_register_uri_scheme(context, "kestrune", serve, &served, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window ends gtk_main, after which main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kestrune://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
