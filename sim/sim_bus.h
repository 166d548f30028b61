// The sim's side of D-Bus: exported objects with their interfaces and properties, an
// ObjectManager at "/", and property changes merged per main-loop iteration as bluetoothd does.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/glib_ptr.h"
#include "support/glib_timer.h"

namespace pandrel::sim {

struct Call {
  std::string sender;
  std::string method;
  GVariant* params;              // borrowed
  GDBusMethodInvocation* reply;  // answer exactly once with the functions below
  GUnixFDList* fds;              // may be null
};

void ReturnError(GDBusMethodInvocation* invocation, const std::string& name,
                 const std::string& message);
// "org.bluez.Error.X:message" as configured in scenarios.
void ReturnConfiguredError(GDBusMethodInvocation* invocation, const std::string& nameAndMessage);

struct Interface {
  std::string name;
  std::map<std::string, pandrel::support::Variant> properties;
  std::function<void(const Call&)> onCall;
  // Properties.Set; returns an empty text on success, else the error message (InvalidArguments).
  std::function<std::string(const std::string& property, GVariant* value)> onSet;
};

using Timer = pandrel::support::Timer;

class Bus {
 public:
  explicit Bus(GDBusConnection* connection);
  ~Bus() { g_dbus_node_info_unref(introspection_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  GDBusConnection* Connection() const { return connection_; }

  // Exports an interface on a path (creating the object) and announces them with InterfacesAdded.
  void Add(const std::string& path, Interface interface);
  // Removes interfaces (all when empty) and announces InterfacesRemoved.
  void Remove(const std::string& path, const std::vector<std::string>& names = {});
  // Removes the path and every object below it.
  void RemoveTree(const std::string& path);
  bool Has(const std::string& path, const std::string& interface) const;

  GVariant* Get(const std::string& path, const std::string& interface,
                const std::string& property) const;
  // Queues a change; changes of one iteration go out as one PropertiesChanged per interface.
  void Set(const std::string& path, const std::string& interface, const std::string& property,
           GVariant* value);
  void Invalidate(const std::string& path, const std::string& interface,
                  const std::string& property);
  // Sends what is queued now (before signals that must follow it).
  void Flush();

  // From now on `interface`.`property` of every object at or below `path` goes out on the bus as an
  // int32 (a BlueZ of another version, a mock or a bug), while the sim keeps its own value.
  void Retype(const std::string& path, const std::string& interface, const std::string& property);

  // An object outside the ObjectManager's tree (the sim's control interface).
  void AddUnmanaged(const std::string& path, Interface interface);

 private:
  struct Object {
    std::string path;
    std::vector<std::unique_ptr<Interface>> interfaces;
    std::vector<guint> registrations;
  };
  struct Pending {
    std::string path, interface;
    std::map<std::string, pandrel::support::Variant> changed;
    std::vector<std::string> invalidated;
  };
  guint Register(const std::string& path, Interface* interface);
  Interface* Find(const std::string& path, const std::string& interface) const;
  void Queue(const std::string& path, const std::string& interface, const std::string& property,
             GVariant* value);
  GVariant* ManagedObjects() const;
  GVariant* PropertiesOf(const std::string& path, const Interface& interface) const;
  GVariant* OnWire(const std::string& path, const std::string& interface,
                   const std::string& property, GVariant* value) const;

  GDBusConnection* connection_;
  GDBusNodeInfo* introspection_;
  std::map<std::string, Object> objects_;
  std::vector<std::unique_ptr<Interface>> unmanaged_;
  std::vector<Pending> pending_;
  guint flushSource_ = 0;
  struct Retyped {
    std::string path, interface, property;
  };
  std::vector<Retyped> retyped_;
};

}  // namespace pandrel::sim
