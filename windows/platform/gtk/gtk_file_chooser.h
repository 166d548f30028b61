// The open-file chooser on GTK: the native chooser (the desktop portal's when GTK uses it). Runs
// on: the UI thread.
#pragma once

#include <string>
#include <vector>

#include "platform/platform_services.h"

typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace pandrel::platform::gtk {

// The titles GTK's own dialogs have.
inline constexpr char kOpenFileTitle[] = "Open File";
inline constexpr char kSaveFileTitle[] = "Save File";

class GtkNativeFileChooser final : public FileChooser {
 public:
  // Call on the UI thread (the GTK main loop's), with GTK initialised.
  std::string ChooseFile(const std::vector<FileFilter>& filters) override;
};

// A glob that matches `pattern` whatever the letter case: "*.Png" gives "*.[pP][nN][gG]". "*.*",
// all files to those who wrote it, gives "*", so names without a dot are offered too.
std::string CaseInsensitivePattern(const std::string& pattern);

// Shows `dialog` without waiting. GTK's own chooser opens its location entry on the key press of
// "/" (or Ctrl+L) and gives it the focus before it is realized, so the key's release would reach an
// unrealized widget (a Gtk-CRITICAL); such releases are dropped.
void ShowFileChooser(GtkFileChooserNative* dialog);

}  // namespace pandrel::platform::gtk
