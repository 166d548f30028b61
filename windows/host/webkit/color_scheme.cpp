/*
 * Copies the desktop's light or dark preference into GTK's application-wide dark-theme setting,
 * once at construction and again on each change signal. GTK's own value is saved first, as the
 * fallback for a desktop without a preference.
 */
#include "host/webkit/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace pandrel::host::webkit {
namespace {

constexpr char kSchema[] = "org.gnome.desktop.interface";
constexpr char kKey[] = "color-scheme";

// g_settings_new ends the program when the schema is not installed, so schema and key are looked
// up beforehand.
bool HasKey() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return false;
  const bool has = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  return has;
}

}  // namespace

DesktopColorScheme::DesktopColorScheme() {
  if (!HasKey()) return;
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  darkAtStart_ = dark;
  settings_ = g_settings_new(kSchema);
  g_signal_connect(
      settings_, "changed::color-scheme",
      G_CALLBACK(+[](GSettings*, const char*, DesktopColorScheme* self) { self->Apply(); }), this);
  // Comes after the connect: GSettings reports changes only for a key read while a handler was
  // connected.
  Apply();
}

DesktopColorScheme::~DesktopColorScheme() {
  if (settings_) g_object_unref(settings_);
}

void DesktopColorScheme::Apply() {
  gchar* scheme = g_settings_get_string(settings_, kKey);
  const bool preferDark = g_strcmp0(scheme, "prefer-dark") == 0;
  const bool preferLight = g_strcmp0(scheme, "prefer-light") == 0;
  g_free(scheme);
  // With darkAtStart_ true, "default" gives dark and "prefer-light" gives light.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               gboolean{preferDark || (!preferLight && darkAtStart_)}, nullptr);
}

}  // namespace pandrel::host::webkit
