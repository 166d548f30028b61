// The Bluetooth platform over BlueZ's D-Bus API (org.bluez on the system bus; DBUS_SYSTEM_BUS_ADDRESS
// is honoured), run on a thread of its own with its own GLib main context. Handlers are called there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "bluetooth.h"

namespace ble::bluez {

struct Options {
  // Every D-Bus call, Connect included.
  std::chrono::milliseconds callTimeout{30000};
  // From a successful Connect until BlueZ reports ServicesResolved.
  std::chrono::milliseconds servicesResolvedTimeout{20000};
};

std::shared_ptr<BluetoothPlatform> CreatePlatform(Options options = {});

// The status a BlueZ error stands for (a device or link answer), or nullopt when it is an error of
// the call itself.
std::optional<GattCommunicationStatus> StatusForError(std::string_view name, std::string_view message);

}  // namespace ble::bluez
