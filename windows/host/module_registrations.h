// The program's native modules, as the application sees them (QuorloPlatform, then QuorloBle),
// each new module made with the services the start-up chose once: BlueZ or WinRT and the desktop's
// own, or a test's fakes.
#pragma once

#include <memory>

#include "ble/bluetooth.h"
#include "bridge/react_host.h"
#include "platform/platform_services.h"

namespace pandrel::host {

struct ModuleServices {
  std::shared_ptr<ble::BluetoothPlatform> bluetooth;
  platform::PlatformServices platform;
};

std::shared_ptr<react::IReactPackageProvider> QuorloPackage(const ModuleServices& services);

}  // namespace pandrel::host
