#pragma once
// The relay half of the command bridge, for anything that hosts the app's pages in WebKitGTK:
// the shell's windows and the page tests' host share it, so both run the same relay.
#include <webkit2/webkit2.h>

namespace ks::shell::gtk {

// The signal of the content manager that carries each page call (a JSON text) with its reply.
inline constexpr const char* bridge_message_signal = "script-message-with-reply-received::kestrune";

// Adds the relay script to `content`, in the private script world "kestrune-bridge" and only
// for top-frame documents of kestrune://app, and registers the message handler with reply in
// that world. Page scripts, frames and other origins never see the handler.
void add_bridge_relay(WebKitUserContentManager* content);

} // namespace ks::shell::gtk
