// One device object's life (one BluetoothLEDevice): once it is closed, the characteristics found
// through it fall silent and refuse requests. Used on the client loop only.
#pragma once

#include <string>

namespace pandrel::ble::bluez {

struct DeviceSession {
  explicit DeviceSession(std::string path) : device(std::move(path)) {}
  const std::string device;
  bool closed = false;
};

}  // namespace pandrel::ble::bluez
