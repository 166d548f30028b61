// BlueZ's objects as this process last heard of them (GetManagedObjects, then InterfacesAdded,
// InterfacesRemoved and PropertiesChanged), and the only code that reads BlueZ's GVariants. Every
// value is type-checked when read: one of an unexpected type counts as absent (said once on stderr
// per object, interface and property), never as a default. Runs on the client loop.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/bluez/client_loop.h"
#include "support/fd.h"
#include "support/glib_ptr.h"

namespace pandrel::ble::bluez {

inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kService = "org.bluez.GattService1";
inline constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* kBattery = "org.bluez.Battery1";

// "AA:BB:CC:DD:EE:FF" (either case) and back.
std::optional<uint64_t> ParseAddressText(const std::string& text);
std::string AddressText(uint64_t address);

class ObjectCache {
 public:
  // What changed, as typed events; handlers read the new state through the getters.
  struct Events {
    // An object got interfaces (Device1 with an RSSI counts as advertised too).
    std::function<void(const std::string& path, const std::set<std::string>& interfaces)> added;
    std::function<void(const std::string& path, const std::set<std::string>& interfaces)> removed;
    // Device1 properties changed: whether it was seen again (RSSI or advertised data), whether
    // Connected changed, whether ServicesResolved changed; the new values are in the cache.
    std::function<void(const std::string& path, bool advertised, bool connectedChanged,
                       bool servicesResolvedChanged)>
        device;
    // An Adapter1's Powered or Discovering changed.
    std::function<void(const std::string& path)> adapterChanged;
    std::function<void(const std::string& path, const std::vector<uint8_t>& value)>
        characteristicValue;
    std::function<void(const std::string& path)> writeAcquired;
    std::function<void(const std::string& device, uint8_t percentage)> batteryPercentage;
  };

  explicit ObjectCache(const ClientLoop& loop) : loop_(loop) {}
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  Events events;

  // ---- fed from the bus ----
  // The reply of GetManagedObjects, already checked to be (a{oa{sa{sv}}}): replaces everything.
  void Load(GVariant* reply);
  void Clear();
  void OnInterfacesAdded(GVariant* params);
  void OnInterfacesRemoved(GVariant* params);
  void OnPropertiesChanged(const std::string& path, GVariant* params);

  // ---- typed reads; nullopt for absent or of another type ----
  bool Has(const std::string& path, const char* interface) const;
  std::optional<std::string> String(const std::string& path, const char* interface,
                                    const char* property) const;
  std::optional<bool> Bool(const std::string& path, const char* interface,
                           const char* property) const;
  std::optional<int16_t> Int16(const std::string& path, const char* interface,
                               const char* property) const;
  std::optional<uint16_t> Uint16(const std::string& path, const char* interface,
                                 const char* property) const;
  std::optional<std::vector<std::string>> Strings(const std::string& path, const char* interface,
                                                  const char* property) const;
  bool IsTrue(const std::string& path, const char* interface, const char* property) const {
    return Bool(path, interface, property).value_or(false);
  }

  // Objects with `interface` whose parent property (Device1.Adapter, GattService1.Device,
  // GattCharacteristic1.Service) names `parent`, in path order (attribute handle order).
  std::vector<std::string> Children(const std::string& parent, const char* interface) const;
  // The parent property's object (see Children), when it is an object path.
  std::optional<std::string> Parent(const std::string& path) const;
  // Every object with `interface`, in path order.
  std::vector<std::string> All(const char* interface) const;
  // A device's address, when its Address is a well-formed address text.
  std::optional<uint64_t> Address(const std::string& device) const;

  // The reply of AcquireNotify / AcquireWrite, (hq) checked by the call: the socket and its MTU.
  static std::optional<std::pair<pandrel::support::Fd, uint16_t>> AcquiredSocket(GVariant* reply,
                                                                                 GUnixFDList* fds);

 private:
  using Properties = std::map<std::string, pandrel::support::Variant>;
  struct Object {
    std::map<std::string, Properties> interfaces;
    std::string parent;  // the parent property's value when it is an object path
  };

  GVariant* Raw(const std::string& path, const char* interface, const char* property) const;
  GVariant* Typed(const std::string& path, const char* interface, const char* property,
                  const GVariantType* type) const;
  void Add(const std::string& path, GVariant* interfaces, std::set<std::string>* names);
  void Reparent(const std::string& path);
  void Unparent(const std::string& path);
  void Complain(const std::string& what) const;

  const ClientLoop& loop_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::set<std::string>> children_;
  mutable std::set<std::string> complained_;
};

}  // namespace pandrel::ble::bluez
