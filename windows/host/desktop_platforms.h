// The desktop's Bluetooth and platform services, as both executables start them.
#pragma once

#include <memory>

#include "bridge/react_host.h"

namespace pandrel::host {

// The program's modules over BlueZ and the GTK, D-Bus and imaging services.
std::shared_ptr<react::IReactPackageProvider> DesktopPackage();

}  // namespace pandrel::host
