// Downloads: the web context reports them; the window that started one decides its fate.
#include "internal.hpp"

#include <ks/base/log.hpp>

namespace ks::shell::gtk {

namespace {

struct Tracked {
    std::weak_ptr<GtkShellWindow> window;
    std::string url;
    std::optional<std::filesystem::path> destination;
    bool refused = false;
    bool failed = false;
};

bool run_handler(GtkShellWindow& w, DownloadEvent& event) {
    bool answer = true;
    try {
        answer = w.spec().on_download(event);
    } catch (const std::exception& e) {
        KS_ERROR("ks_shell", "a window handler failed", {"handler", "download"}, {"err", e.what()});
        answer = false;
    }
    return answer;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* t = static_cast<Tracked*>(data);
    auto w = t->window.lock();
    if (!w || !w->spec().on_download) return FALSE;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = t->url;
    // Without a Downloads folder the proposal is a bare name, which has no file URI: cancelled below.
    const std::filesystem::path name = suggested && *suggested ? suggested : "";
    auto app = w->app();
    auto folder = app ? app->downloads_dir() : Result<std::filesystem::path>(Error("no Downloads folder"));
    event.destination = folder ? *folder / name : name;
    if (!run_handler(*w, event)) {
        t->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    t->destination = event.destination;
    gchar* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
    if (!uri) {
        t->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Tracked*>(data)->failed = true; }

void on_finished(WebKitDownload*, gpointer data) {
    auto* t = static_cast<Tracked*>(data);
    if (t->refused) return;  // cancelled by the handler itself: nothing to report
    auto w = t->window.lock();
    if (!w || !w->spec().on_download) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = t->url;
    event.path = t->destination;
    event.success = !t->failed;
    (void)run_handler(*w, event);
}

} // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    auto* w = GtkShellWindow::from_view(webkit_download_get_web_view(download));
    if (!w) return;
    auto* t = new Tracked;
    t->window = w->weak_from_this();
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        if (const char* uri = webkit_uri_request_get_uri(request)) t->url = uri;
    g_object_set_data_full(G_OBJECT(download), "ks-shell-download", t,
                           [](gpointer p) { delete static_cast<Tracked*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), t);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), t);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), t);
}

} // namespace ks::shell::gtk
