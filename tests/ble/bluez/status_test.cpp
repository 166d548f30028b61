/*
 * Pins down how StatusForError turns a D-Bus error name and message into a GATT status, and which
 * errors it must leave without one.
 */
#include <gtest/gtest.h>

#include "ble/bluez/dbus_errors.h"

namespace {

using pandrel::ble::GattCommunicationStatus;
using pandrel::ble::bluez::StatusForError;

TEST(BluezStatusForError, MapsDeviceAndLinkAnswersOnly) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<GattCommunicationStatus> status;
  };
  // The name alone does not decide: org.bluez.Error.Failed is Unreachable with "Not connected",
  // ProtocolError with an ATT error code, and nullopt with "le-connection-abort-by-local". Nor
  // does the wording alone: NoReply stays nullopt although its message speaks of a disconnected
  // peer.
  const Case cases[] = {
      {"org.bluez.Error.NotConnected", "", GattCommunicationStatus::Unreachable},
      {"org.bluez.Error.Failed", "Not connected", GattCommunicationStatus::Unreachable},
      {"org.bluez.Error.NotPermitted", "Write not permitted",
       GattCommunicationStatus::AccessDenied},
      {"org.bluez.Error.NotAuthorized", "Not Authorized", GattCommunicationStatus::AccessDenied},
      {"org.bluez.Error.NotSupported", "", GattCommunicationStatus::ProtocolError},
      {"org.bluez.Error.InvalidValueLength", "", GattCommunicationStatus::ProtocolError},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x80",
       GattCommunicationStatus::ProtocolError},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local", std::nullopt},
      {"org.bluez.Error.InProgress", "In Progress", std::nullopt},
      {"org.freedesktop.DBus.Error.NoReply", "Remote peer disconnected", std::nullopt},
      {"org.freedesktop.DBus.Error.UnknownObject", "", std::nullopt},
  };
  // Name and message are printed on failure, as several rows share a name.
  for (const auto& c : cases)
    EXPECT_EQ(StatusForError(c.name, c.message), c.status) << c.name << " " << c.message;
}

}  // namespace
