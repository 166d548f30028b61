/*
 * Keeps the display on by asking desktop services over D-Bus, and withdraws the request later.
 * Each change is posted to the worker, where Apply compares it with held_ and acquires or releases
 * an Inhibition. Acquire asks the desktop portal first and stops there if it answers; otherwise it
 * asks the screen saver service and then logind as well. The Inhibition records what was granted,
 * and Release gives back just that.
 */
#include "platform/dbus/dbus_keep_awake.h"
#include "support/dbus_connection.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace pandrel::platform::dbus {
namespace {

// The limit for one call: when no service answers in time, Acquire's three calls alone can take 3
// x 3000 = 9000 ms.
constexpr int kCallTimeoutMs = 3000;
constexpr const char* kApplication = "Pandrel";
constexpr const char* kReason = "Keeping the display on for the application";
// The portal's inhibit flags: 4 suspend, 8 idle.
constexpr guint32 kPortalSuspendAndIdle = 4 | 8;

using Connection = pandrel::support::ClosingConnection;
using Reply = pandrel::support::Variant;

// A connection of our own, so that its closing drops whatever was asked on it.
Connection Connect(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* connection = pandrel::support::OpenBusConnection(address, &error).release();
  g_free(address);
  g_clear_error(&error);
  // With exit-on-close set, losing the bus would end the whole process.
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

// Blocks until the reply or the timeout. An error, or a reply that is not of replyType, gives an
// empty Reply, which Acquire takes as the cue to go on to the next service. Floating arguments are
// consumed by the call.
Reply Call(GDBusConnection* connection, const char* service, const char* path,
           const char* interface, const char* method, GVariant* arguments, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service, path, interface, method, arguments, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return Reply(reply);
}

}  // namespace

// What one request holds. A portal request stands alone, but a screen saver cookie and a logind
// descriptor can be held together. The connections must stay open as long as the request, since
// closing them drops what was asked on them.
struct DBusKeepAwake::Inhibition {
  Connection session;
  std::optional<std::string> portalRequest;
  std::optional<guint32> screenSaverCookie;
  Connection system;
  int logindFd = -1;

  void Acquire() {
    session = Connect(G_BUS_TYPE_SESSION);
    if (session) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kReason));
      if (Reply reply =
              Call(session.get(), "org.freedesktop.portal.Desktop",
                   "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit",
                   g_variant_new("(sua{sv})", "", kPortalSuspendAndIdle, &options), "(o)")) {
        const gchar* request = nullptr;
        g_variant_get(reply.get(), "(&o)", &request);
        // The "&o" format only borrows the path from the reply, so it is copied before the reply
        // goes.
        portalRequest = request;
        return;
      }
      if (Reply reply = Call(session.get(), "org.freedesktop.ScreenSaver",
                             "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                             "Inhibit", g_variant_new("(ss)", kApplication, kReason), "(u)")) {
        guint32 cookie = 0;
        g_variant_get(reply.get(), "(u)", &cookie);
        // There is no return here, unlike after the portal: the cookie comes from the screen saver
        // service alone, and logind is still asked to block sleep.
        screenSaverCookie = cookie;
      }
    }
    system = Connect(G_BUS_TYPE_SYSTEM);
    if (system) logindFd = InhibitSleep(system.get());
  }

  void Release() {
    if (portalRequest) {
      Call(session.get(), "org.freedesktop.portal.Desktop", portalRequest->c_str(),
           "org.freedesktop.portal.Request", "Close", nullptr, "()");
    }
    if (screenSaverCookie) {
      Call(session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
           "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", *screenSaverCookie),
           "()");
    }
    if (logindFd >= 0) ::close(logindFd);  // logind ends the inhibitor when its descriptor closes
  }

  // logind's inhibitor descriptor, or -1.
  static int InhibitSleep(GDBusConnection* system) {
    GError* error = nullptr;
    GUnixFDList* descriptors = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", kApplication, kReason, "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &descriptors,
        nullptr, &error);
    g_clear_error(&error);
    int fd = -1;
    if (reply && descriptors) {
      gint32 index = -1;
      // The "h" in the reply is an index into the descriptor list sent with it, not a descriptor.
      g_variant_get(reply, "(h)", &index);
      fd = g_unix_fd_list_get(descriptors, index, nullptr);  // a duplicate of our own
    }
    if (reply) g_variant_unref(reply);
    if (descriptors) g_object_unref(descriptors);
    return fd;
  }
};

DBusKeepAwake::DBusKeepAwake() = default;

DBusKeepAwake::~DBusKeepAwake() {
  // Posted like the other changes, so that held_ is touched only from the worker's tasks.
  worker_.Post([this] { Apply(false); });
}

void DBusKeepAwake::SetKeepAwake(bool on) {
  worker_.Post([this, on] { Apply(on); });
}

void DBusKeepAwake::Apply(bool on) {
  if (on == static_cast<bool>(held_)) return;  // a state: asking twice changes nothing
  if (on) {
    held_ = std::make_unique<Inhibition>();
    held_->Acquire();
  } else {
    // Release comes before the reset because it still needs the session connection to close the
    // portal request or return the cookie.
    held_->Release();
    held_.reset();
  }
}

}  // namespace pandrel::platform::dbus
