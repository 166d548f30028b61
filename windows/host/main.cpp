// Pandrel: the JavaScript application in a desktop window, with its native modules. It takes no arguments.
#include <memory>

#include "bluetooth.h"
#include "bluez_platform.h"
#include "dbus_keep_awake.h"
#include "gtk_file_chooser.h"
#include "platform_services.h"
#include "startup.h"
#include "vips_wallpaper_imaging.h"

int main() {
  ble::InstallPlatform(ble::bluez::CreatePlatform());
  platform::InstallPlatformServices({
      .fileChooser = std::make_shared<platform::GtkNativeFileChooser>(),
      .keepAwake = std::make_shared<platform::DBusKeepAwake>(),
      .wallpaperImaging = std::make_shared<platform::VipsWallpaperImaging>(),
  });
  return pandrel::RunPandrel(pandrel::ApplicationDirectory());
}
