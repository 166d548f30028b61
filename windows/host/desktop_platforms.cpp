/*
 * Picks the Linux desktop's implementations of the Bluetooth, file chooser, keep-awake and imaging
 * services and hands them to QuorloPackage, which puts the modules over them.
 */
#include "host/desktop_platforms.h"

#include <memory>

#include "ble/bluez/bluez_platform.h"
#include "host/module_registrations.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "platform/imaging/imaging_module.h"
#include "platform/platform_files.h"

namespace pandrel::host {

std::shared_ptr<react::IReactPackageProvider> DesktopPackage() {
  // Each call makes a new set of services, so a start-up calls this once and passes the package
  // on.
  return QuorloPackage({
      .bluetooth = ble::bluez::CreatePlatform(),
      .platform =
          {
              .fileChooser = std::make_shared<platform::gtk::GtkNativeFileChooser>(),
              .keepAwake = std::make_shared<platform::dbus::DBusKeepAwake>(),
              .wallpaperImaging = std::make_shared<platform::imaging::WallpaperImagingOnDemand>(
                  platform::ApplicationDirectory() + "/" + platform::imaging::kImagingModuleFile),
          },
  });
}

}  // namespace pandrel::host
