// Downloads: the web context reports them; the window that started one decides its fate.
#include "internal.hpp"

namespace ks::shell::gtk {

namespace {

// State for one download, shared by its three signal handlers through one raw pointer. The
// download's data slot owns it, so it lives exactly as long as the download object. The window is
// held weakly, so a closed window only silences the reports. refused marks a cancel made here, and
// failed records the "failed" signal for the Finished report.
struct Tracked {
    std::weak_ptr<GtkShellWindow> window;
    std::string url;
    std::optional<std::filesystem::path> destination;
    bool refused = false;
    bool failed = false;
};

// A refusal is the safe answer of a handler that failed.
bool run_handler(GtkShellWindow& w, DownloadEvent& event) {
    return from_c("download", false, [&] { return w.spec().on_download(event); });
}

// Returning FALSE when the window is gone or has no handler leaves the choice to the engine. Every
// other path returns TRUE after setting or cancelling the destination. For example, a suggestion
// of "a.pdf" and a Downloads folder of "/d" propose "/d/a.pdf", which the handler may replace.
gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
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
    // refused is set before the cancel so that finished() sends no report for this download.
    if (!run_handler(*w, event)) {
        t->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    // Kept for the Finished report, including any path the handler changed.
    t->destination = event.destination;
    // A relative path, such as a bare name with no folder, yields no URI and is treated like a
    // refusal.
    const GFreePtr<gchar> uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
    if (!uri) {
        t->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

// A thrown exception answers FALSE, leaving the destination to the engine.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    return from_c("decide-destination", FALSE, [&] { return decide_destination(download, suggested, data); });
}

// finished() reads this flag to set the event's success.
void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Tracked*>(data)->failed = true;
}

// At most one Finished report per download, skipped for a download this code cancelled itself.
void finished(gpointer data) {
    auto* t = static_cast<Tracked*>(data);
    if (t->refused) return; // cancelled by the handler itself: nothing to report
    auto w = t->window.lock();
    if (!w || !w->spec().on_download) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = t->url;
    event.path = t->destination;
    event.success = !t->failed;
    (void)run_handler(*w, event); // a finished download has nothing left to refuse
}

void on_finished(WebKitDownload*, gpointer data) {
    from_c("download finished", [&] { finished(data); });
}

} // namespace

namespace {

// Only downloads whose web view belongs to a shell window are tracked; other downloads get no
// handlers.
void download_started(WebKitDownload* download) {
    auto* w = GtkShellWindow::from_view(webkit_download_get_web_view(download));
    if (!w) return;
    auto* t = new Tracked;
    t->window = w->weak_from_this();
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        if (const char* uri = webkit_uri_request_get_uri(request)) t->url = uri;
    // The destroy notify deletes the Tracked state together with the download, so the handlers'
    // pointer stays valid while the download can still emit signals.
    g_object_set_data_full(G_OBJECT(download), "ks-shell-download", t,
                           [](gpointer p) { delete static_cast<Tracked*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), t);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), t);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), t);
}

} // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    from_c("download-started", [&] { download_started(download); });
}

} // namespace ks::shell::gtk
