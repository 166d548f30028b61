// Opening a D-Bus connection of our own by the bus's address, as a client that registers with the
// bus: closing it drops whatever was asked on it, and nobody else's calls share it.
#pragma once

#include <gio/gio.h>

#include "support/glib_ptr.h"

namespace pandrel::support {

inline constexpr GDBusConnectionFlags kBusConnectionFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// Blocks until the bus answered: for threads that may wait (workers, tools, tests). Null with
// `error` set when the bus cannot be reached. Such a connection does not end the process when it
// closes.
Object<GDBusConnection> OpenBusConnection(const char* address, GError** error);

// The same without waiting: `done` gets the result for g_dbus_connection_new_for_address_finish.
void OpenBusConnectionAsync(const char* address, GCancellable* cancel, GAsyncReadyCallback done,
                            gpointer data);

}  // namespace pandrel::support
