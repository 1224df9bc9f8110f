#pragma once
// Owners of GLib references, strings and errors, so an early return cannot leak one.
//
//     GErrorPtr error;
//     GObjectPtr<GFile> file(g_file_new_for_path(path));
//     if (!g_file_delete(file.get(), nullptr, error.out())) report(error->message);
//
// GObjectPtr releases with g_object_unref: a program that uses it links gobject-2.0 (every user
// of GObjects does, through its toolkit); the others need GLib alone.
#include "ks/base/unique_handle.hpp"

#include <glib-object.h>
#include <glib.h>

namespace ks {

// One reference to a GObject (or a derived type such as GtkWidget, GFile, SecretService).
template <class T>
using GObjectPtr = unique_handle<T*, release_with<g_object_unref>>;

// Memory given back with g_free, such as a string a GLib call returns as "transfer full".
template <class T>
using GFreePtr = unique_handle<T*, release_with<g_free>>;

// An error a GLib call reported through its GError** argument; fill it with `error.out()`.
using GErrorPtr = unique_handle<GError*, release_with<g_error_free>>;

} // namespace ks
