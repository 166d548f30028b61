// Pandrel: the JavaScript application in a desktop window, with its native modules. It takes no
// arguments.
#include <memory>

#include "ble/bluetooth.h"
#include "ble/bluez/bluez_platform.h"
#include "host/startup.h"
#include "host/webkit/shutdown_signals.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "platform/imaging/imaging_module.h"
#include "platform/platform_files.h"
#include "platform/platform_services.h"

int main() {
  pandrel::host::webkit::CatchShutdownSignalsEarly();
  pandrel::ble::InstallPlatform(pandrel::ble::bluez::CreatePlatform());
  pandrel::platform::InstallPlatformServices({
      .fileChooser = std::make_shared<pandrel::platform::gtk::GtkNativeFileChooser>(),
      .keepAwake = std::make_shared<pandrel::platform::dbus::DBusKeepAwake>(),
      .wallpaperImaging = std::make_shared<pandrel::platform::imaging::WallpaperImagingOnDemand>(
          pandrel::platform::ApplicationDirectory() + "/" +
          pandrel::platform::imaging::kImagingModuleFile),
  });
  return pandrel::host::RunPandrel(pandrel::platform::ApplicationDirectory());
}
