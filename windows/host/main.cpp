// Pandrel: the JavaScript application in a desktop window, with its native modules. It takes no
// arguments.
#include <memory>

#include "ble/bluez/bluez_platform.h"
#include "host/module_registrations.h"
#include "host/startup.h"
#include "host/webkit/shutdown_signals.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "platform/imaging/wallpaper_imaging.h"
#include "platform/platform_files.h"
#include "platform/platform_services.h"

int main() {
  pandrel::host::webkit::CatchShutdownSignalsEarly();
  const auto package = pandrel::host::QuorloPackage({
      .bluetooth = pandrel::ble::bluez::CreatePlatform(),
      .platform =
          {
              .fileChooser = std::make_shared<pandrel::platform::gtk::GtkNativeFileChooser>(),
              .keepAwake = std::make_shared<pandrel::platform::dbus::DBusKeepAwake>(),
              .wallpaperImaging =
                  std::make_shared<pandrel::platform::imaging::WallpaperImagingService>(),
          },
  });
  return pandrel::host::RunPandrel(pandrel::platform::ApplicationDirectory(), package);
}
