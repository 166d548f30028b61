// The Bluetooth platform over BlueZ's D-Bus API (org.bluez on the system bus;
// DBUS_SYSTEM_BUS_ADDRESS is honoured), run on a thread of its own with its own GLib main context
// (client_loop.h). Handlers are called there; every call of the interface's objects returns at once
// and completes there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "ble/bluetooth.h"

namespace pandrel::ble::bluez {

struct Options {
  // Every D-Bus call, Connect included.
  std::chrono::milliseconds callTimeout{30000};
  // From a successful Connect until BlueZ reports ServicesResolved.
  std::chrono::milliseconds servicesResolvedTimeout{20000};
  // How long a device BlueZ has no object for is looked for by discovery before the lookup by
  // address gives up.
  std::chrono::milliseconds addressSearchTimeout{10000};
};

std::shared_ptr<BluetoothPlatform> CreatePlatform(Options options = {});

}  // namespace pandrel::ble::bluez
