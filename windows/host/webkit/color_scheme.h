// The desktop's colour-scheme preference (GNOME's org.gnome.desktop.interface color-scheme) for
// GTK 3, which does not read it itself: the page's prefers-color-scheme, which WebKit answers from
// GTK's dark-theme setting, and the host's dialogs then follow the desktop. UI thread.
#pragma once

typedef struct _GSettings GSettings;

namespace pandrel::host::webkit {

class DesktopColorScheme {
 public:
  // Follows the preference, changes included, while it lives; without the schema it does nothing.
  DesktopColorScheme();
  ~DesktopColorScheme();
  DesktopColorScheme(const DesktopColorScheme&) = delete;
  DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

 private:
  void Apply();

  GSettings* settings_ = nullptr;
  bool darkAtStart_ =
      false;  // GTK's own setting (GTK_THEME, settings.ini) when nothing is preferred
};

}  // namespace pandrel::host::webkit
