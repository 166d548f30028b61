// Owning handles for the GLib objects the BlueZ code passes around.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace glibptr {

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

}  // namespace glibptr
