#pragma once
// Native dialogs: a message box with one OK button, and a folder picker.
#include <string>

namespace ks::shell {

enum class MessageKind { Info, Warning, Error };

struct MessageBox {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
};

// A folder picker without owner window, starting folder or filters.
struct FolderPicker {
    std::string title;
};

} // namespace ks::shell
