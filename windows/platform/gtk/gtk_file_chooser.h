// The open-file chooser on GTK: the native chooser (the desktop portal's when GTK uses it).
#pragma once

#include <string>
#include <vector>

#include "platform/platform_services.h"

namespace pandrel::platform::gtk {

class GtkNativeFileChooser final : public FileChooser {
 public:
  // Call on the UI thread (the GTK main loop's), with GTK initialised.
  std::string ChooseFile(const std::vector<FileFilter>& filters) override;
};

// A glob that matches `pattern` whatever the letter case: "*.Png" gives "*.[pP][nN][gG]". "*.*",
// all files to those who wrote it, gives "*", so names without a dot are offered too.
std::string CaseInsensitivePattern(const std::string& pattern);

}  // namespace pandrel::platform::gtk
