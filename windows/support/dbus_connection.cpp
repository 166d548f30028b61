/*
 * Opens message-bus connections with one shared set of flags: the blocking form gives the caller
 * an owning pointer, the other leaves the result to its callback.
 */
#include "support/dbus_connection.h"

namespace pandrel::support {

Object<GDBusConnection> OpenBusConnection(const char* address, GError** error) {
  return Object<GDBusConnection>{g_dbus_connection_new_for_address_sync(
      address, kBusConnectionFlags, nullptr, nullptr, error)};
}

void OpenBusConnectionAsync(const char* address, GCancellable* cancel, GAsyncReadyCallback done,
                            gpointer data) {
  g_dbus_connection_new_for_address(address, kBusConnectionFlags, nullptr, cancel, done, data);
}

}  // namespace pandrel::support
