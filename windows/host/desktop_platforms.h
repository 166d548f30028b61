// The desktop's Bluetooth and platform services, as both executables start them.
#pragma once

namespace pandrel::host {

// Installs BlueZ as the Bluetooth platform and the GTK, D-Bus and imaging platform services.
void InstallDesktopPlatforms();

}  // namespace pandrel::host
