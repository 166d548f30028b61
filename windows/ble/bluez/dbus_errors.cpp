/*
 * Splits a GLib error into name and text, maps the pair to a GATT status where one fits, and
 * settles the caller's completer with that status or with a failure.
 */
#include "ble/bluez/dbus_errors.h"

#include "support/glib_ptr.h"

namespace pandrel::ble::bluez {

DbusError ErrorOf(const GError* error) {
  DbusError result;
  if (pandrel::support::Chars name{g_dbus_error_get_remote_error(error)}) result.name = name.get();
  pandrel::support::Error copy{g_error_copy(error)};
  // Stripping edits the error in place, hence the copy. "GDBus.Error:org.bluez.Error.Failed: Not
  // connected" becomes "Not connected", the text StatusForError compares.
  g_dbus_error_strip_remote_error(copy.get());
  result.message = copy->message ? copy->message : "";
  while (!result.message.empty() && g_ascii_isspace(result.message.back()))
    result.message.pop_back();
  return result;
}

std::optional<GattCommunicationStatus> StatusForError(std::string_view name,
                                                      std::string_view message) {
  using S = GattCommunicationStatus;
  if (name == "org.bluez.Error.NotConnected") return S::Unreachable;
  // Failed covers many causes, so the whole text must match; a trailing newline, which ErrorOf
  // trims, would defeat this.
  if (name == "org.bluez.Error.Failed" && message == "Not connected") return S::Unreachable;
  if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.NotAuthorized")
    return S::AccessDenied;
  if (name == "org.bluez.Error.NotSupported" || name == "org.bluez.Error.InvalidValueLength" ||
      name == "org.bluez.Error.InvalidOffset") {
    return S::ProtocolError;
  }
  // An ATT error answer that bluetoothd has no name of its own for.
  if (name == "org.bluez.Error.Failed" &&
      message.rfind("Operation failed with ATT error", 0) == 0) {
    // Searching from position 0 matches only at the start, so whatever follows the prefix is
    // accepted.
    return S::ProtocolError;
  }
  // A local error, such as a call's timeout, has an empty name and lands here, so Answer fails the
  // completer.
  return std::nullopt;
}

void Answer(const pandrel::support::AsyncCompleter<GattCommunicationStatus>& done,
            const DbusError& error) {
  if (auto status = StatusForError(error.name, error.message)) return done.Complete(*status);
  done.Fail(Failure(error.Text()));
}

void Answer(const pandrel::support::AsyncCompleter<GattWriteResult>& done, const DbusError& error) {
  if (auto status = StatusForError(error.name, error.message))
    return done.Complete(GattWriteResult{*status, error.Text()});
  done.Fail(Failure(error.Text()));
}

}  // namespace pandrel::ble::bluez
