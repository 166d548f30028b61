#include "platform/gtk/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <memory>

namespace pandrel::platform::gtk {
namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const noexcept { g_object_unref(object); }
};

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

std::string GtkNativeFileChooser::ChooseFile(const std::vector<FileFilter>& filters) {
  GtkWindow* owner = ActiveWindow();
  std::unique_ptr<GtkFileChooserNative, GObjectDeleter<GtkFileChooserNative>> dialog(
      gtk_file_chooser_native_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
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
  // Runs a nested main loop until the user chooses or cancels.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return {};
  gchar* path = gtk_file_chooser_get_filename(chooser);
  std::string chosen = path ? path : "";
  g_free(path);
  return chosen;
}

}  // namespace pandrel::platform::gtk
