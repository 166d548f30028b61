// The connection to the system bus and to BlueZ on it: opening it, following BlueZ's name owner
// (bluetoothd leaving and coming back), loading and feeding the object cache, and asynchronous
// method calls. Nothing here waits: every step completes through the client loop. Runs on the
// client loop.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <functional>
#include <string>
#include <vector>

#include "ble/bluez/client_loop.h"
#include "ble/bluez/object_cache.h"
#include "support/glib_ptr.h"

namespace pandrel::ble::bluez {

class BluezBus {
 public:
  struct Events {
    std::function<void(const char* reason)> gone;  // BlueZ or the bus went away; the cache is empty
    std::function<void()> back;  // BlueZ came back and its objects are loaded again
  };
  using Reply = std::function<void(GVariant* reply, GUnixFDList* fds, const GError* error)>;

  BluezBus(ClientLoop& loop, ObjectCache& cache, int callTimeoutMs);
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;
  ~BluezBus();

  Events events;

  // `done(nullptr)` once the bus is open, BlueZ owns its name and its objects are loaded (at once
  // when they are); `done(&text)` with what stood in the way otherwise.
  void WhenReady(std::function<void(const std::string* error)> done);
  bool Ready() const { return ready_; }

  // A method of BlueZ's. `replyType` (may be null) is checked by GDBus: a reply of another type
  // arrives as an error. Uncancelled calls still go out during teardown (Disconnect).
  void Call(const std::string& path, const char* interface, const char* method, GVariant* params,
            const GVariantType* replyType, Reply done, bool cancellable = true);
  int CallsInFlight() const { return callsInFlight_; }

  // Teardown: calls still in flight end as cancelled, signals stop, the connection is closed.
  void Cancel();
  void Close();

 private:
  void Open();
  void Opened(GDBusConnection* connection, const GError* error);
  void AskOwner();
  void LoadObjects(bool back);
  void OwnerChanged(const std::string& owner);
  void Lost(const char* reason);
  void FinishWaiters(const std::string* error);
  void Subscribe();
  void Unsubscribe();

  ClientLoop& loop_;
  ObjectCache& cache_;
  const int timeout_;
  pandrel::support::Object<GCancellable> cancel_{g_cancellable_new()};
  pandrel::support::Object<GDBusConnection> bus_;
  std::vector<guint> subscriptions_;
  gulong closedHandler_ = 0;
  bool opening_ = false;  // the connection or the first load is under way
  bool ready_ = false;
  unsigned loadGeneration_ = 0;
  std::string owner_;
  int callsInFlight_ = 0;
  std::vector<std::function<void(const std::string*)>> waiters_;
};

}  // namespace pandrel::ble::bluez
