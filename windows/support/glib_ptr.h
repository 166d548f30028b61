// Owners for the GLib objects and strings the BlueZ code, the desktop services (keep-awake, the
// chooser) and the sim pass around: whatever they hold is released when they go, on every way out.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <utility>

namespace pandrel::support {

struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// Takes a reference the caller owns (a call's reply, g_variant_get_child_value).
inline Variant Own(GVariant* v) noexcept { return Variant(v); }
// Takes a freshly built (floating) value, or adds a reference to a borrowed one.
inline Variant Sink(GVariant* v) noexcept { return Variant(v ? g_variant_ref_sink(v) : nullptr); }

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

// A D-Bus connection of our own: closed, so that whatever was asked on it is dropped, then
// unreferenced.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const noexcept {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ClosingConnection = std::unique_ptr<GDBusConnection, ConnectionClose>;

struct CharsFree {
  void operator()(gchar* s) const noexcept { g_free(s); }
};
using Chars = std::unique_ptr<gchar, CharsFree>;

struct StrvFree {
  void operator()(gchar** s) const noexcept { g_strfreev(s); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

struct IterFree {
  void operator()(GVariantIter* i) const noexcept { g_variant_iter_free(i); }
};
using Iter = std::unique_ptr<GVariantIter, IterFree>;

struct ContextUnref {
  void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
using Context = std::unique_ptr<GMainContext, ContextUnref>;

struct LoopUnref {
  void operator()(GMainLoop* l) const noexcept { g_main_loop_unref(l); }
};
using Loop = std::unique_ptr<GMainLoop, LoopUnref>;

struct KeyFileFree {
  void operator()(GKeyFile* k) const noexcept { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// An attached source: destroyed (detached) and unreferenced when the owner goes.
struct SourceDestroy {
  void operator()(GSource* s) const noexcept {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using Source = std::unique_ptr<GSource, SourceDestroy>;

// g_source_set_callback takes fd-source callbacks through the generic function type.
inline GSourceFunc FdCallback(gboolean (*callback)(gint, GIOCondition, gpointer)) {
  return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback));
}

}  // namespace pandrel::support
