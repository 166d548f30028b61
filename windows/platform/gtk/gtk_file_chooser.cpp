#include "platform/gtk/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <memory>

#include "support/glib_ptr.h"

namespace pandrel::platform::gtk {
namespace {

GtkWindow* ActiveWindow() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* item = toplevels; item && !active; item = item->next) {
    if (gtk_window_is_active(GTK_WINDOW(item->data))) active = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return active;
}

bool IsAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The "/" that opens the location entry focuses it before it is realized; keys that come before
// the next frame (fast typing, a busy machine) would be dropped with a Gtk-CRITICAL, and the path
// typed lose its first letters. Realized now, the entry takes them.
gboolean RealizeFocusForKey(GtkWidget* dialog, GdkEventKey*, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (focus && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
  return FALSE;
}

}  // namespace

std::string CaseInsensitivePattern(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  std::string glob;
  for (const char c : pattern) {
    if (IsAsciiLetter(c)) {
      glob += '[';
      glob += g_ascii_tolower(c);
      glob += g_ascii_toupper(c);
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

void ShowFileChooser(GtkFileChooserNative* dialog) {
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Without the portal, GTK's fallback is a dialog window of this process, shown now.
  static const char kGuarded[] = "pandrel-guarded";
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) ||
        !gtk_widget_get_visible(GTK_WIDGET(item->data)) ||
        g_object_get_data(G_OBJECT(item->data), kGuarded))
      continue;
    g_object_set_data(G_OBJECT(item->data), kGuarded, GINT_TO_POINTER(1));
    g_signal_connect(item->data, "key-press-event", G_CALLBACK(RealizeFocusForKey), nullptr);
    g_signal_connect(item->data, "key-release-event", G_CALLBACK(RealizeFocusForKey), nullptr);
  }
  g_list_free(toplevels);
}

std::string GtkNativeFileChooser::ChooseFile(const std::vector<FileFilter>& filters) {
  GtkWindow* owner = ActiveWindow();
  pandrel::support::Object<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
      kOpenFileTitle, owner, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  ::GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtkFilter = gtk_file_filter_new();  // floating; the chooser takes it
    gtk_file_filter_set_name(gtkFilter, filter.label.c_str());
    gchar** patterns = g_strsplit(filter.patterns.c_str(), ";", -1);
    for (gchar** pattern = patterns; *pattern; ++pattern) {
      if (**pattern)
        gtk_file_filter_add_pattern(gtkFilter, CaseInsensitivePattern(*pattern).c_str());
    }
    g_strfreev(patterns);
    gtk_file_chooser_add_filter(chooser, gtkFilter);
  }
  // A nested main loop until the user chooses or cancels (or the dialog is hidden).
  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gint response = GTK_RESPONSE_NONE;
  } run;
  const gulong handler = g_signal_connect(dialog.get(), "response",
                                          G_CALLBACK(+[](GtkNativeDialog*, gint response, Run* r) {
                                            r->response = response;
                                            g_main_loop_quit(r->loop);
                                          }),
                                          &run);
  ShowFileChooser(dialog.get());
  g_main_loop_run(run.loop);
  g_signal_handler_disconnect(dialog.get(), handler);
  g_main_loop_unref(run.loop);
  if (run.response != GTK_RESPONSE_ACCEPT) return {};
  gchar* path = gtk_file_chooser_get_filename(chooser);
  std::string chosen = path ? path : "";
  g_free(path);
  return chosen;
}

}  // namespace pandrel::platform::gtk
