// BlueZ's D-Bus errors as this layer reports them: the error's name and text, the status a device
// or link answer stands for, and the texts of the layer's own errors.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "ble/bluetooth.h"
#include "support/task.h"

namespace pandrel::ble::bluez {

inline constexpr const char* kNoBluez =
    "BlueZ is not running: nothing owns org.bluez on the system bus.";
inline constexpr const char* kNoAdapter = "No Bluetooth adapter: BlueZ reports none.";
inline constexpr const char* kClosed = "The device object is closed.";
inline constexpr const char* kBusClosed = "The connection to the system bus was closed.";
inline constexpr const char* kBluezLeft = "BlueZ left the system bus.";
inline constexpr const char* kShutDown = "The Bluetooth platform was shut down.";

struct DbusError {
  std::string name, message;  // the remote error's name (empty for a local one), its text
  std::string Text() const { return message.empty() ? name : message; }
};

DbusError ErrorOf(const GError* error);

// The status a BlueZ error stands for (a device or link answer), or nullopt when it is an error of
// the call itself.
std::optional<GattCommunicationStatus> StatusForError(std::string_view name,
                                                      std::string_view message);

// A BlueZ error as a write's or a subscription's outcome: a status where it is the device's or the
// link's answer (a write's with BlueZ's text), a PlatformError otherwise.
void Answer(const pandrel::support::AsyncCompleter<GattCommunicationStatus>& done,
            const DbusError& error);
void Answer(const pandrel::support::AsyncCompleter<GattWriteResult>& done, const DbusError& error);

inline std::exception_ptr Failure(const std::string& text) {
  return std::make_exception_ptr(PlatformError(text));
}

}  // namespace pandrel::ble::bluez
