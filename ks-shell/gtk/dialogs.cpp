// Message box and folder picker, shown on the GTK thread without an owner window.
#include "internal.hpp"

namespace ks::shell::gtk {

// Shown without a parent and not waited on: the call returns at once, and any response, including
// closing the window, destroys the dialog. The message passes through "%s", so percent signs in it
// are shown rather than read as a format.
void show_message_dialog(const MessageBox& box) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (box.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s", box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
    gtk_widget_show(dialog);
}

void show_folder_picker(const FolderPicker& picker,
                        std::function<void(Result<std::optional<std::filesystem::path>>)> done) {
    using Done = std::function<void(Result<std::optional<std::filesystem::path>>)>;
    // The picker starts with one reference, which the response handler adopts and drops, so it is
    // released after the first response. done lives on the heap until the signal's closure is
    // destroyed.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(picker.title.c_str(), nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect_data(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            // The reference taken when the picker was made.
            GObjectPtr<GtkNativeDialog> own(d);
            from_c("folder picker response", [&] {
                auto* fn = static_cast<Done*>(data);
                // Moved out and cleared so that a second response cannot call it again.
                auto answer = std::move(*fn);
                *fn = nullptr;
                std::optional<std::filesystem::path> chosen;
                // Cancelling, or a folder with no local path, answers with success and no path.
                if (response == GTK_RESPONSE_ACCEPT) {
                    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d)));
                    if (file) {
                        if (const GFreePtr<char> path(g_file_get_path(file.get())); path)
                            chosen = std::filesystem::path(path.get());
                    }
                }
                if (answer) answer(chosen);
            });
        }),
        new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace ks::shell::gtk
