// One device object's life (one BluetoothLEDevice): once it is closed, the characteristics found
// through it fall silent and refuse requests. Used on the client loop only.
#pragma once

#include <string>

namespace ble::bluez {

struct Session {
  explicit Session(std::string path) : device(std::move(path)) {}
  const std::string device;
  bool closed = false;
};

}  // namespace ble::bluez
