// The simulated Q5 as a real LE peripheral: its GATT application and advertisement registered
// with BlueZ (GattManager1, LEAdvertisingManager1) on one adapter. Runs on the thread-default
// GLib main context of the thread that creates it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/q5/q5_behaviour.h"

namespace pandrel::sim {

struct PeripheralOptions {
  std::string adapter = "hci0";
  // Four hex digits of the advertised name; by default the adapter address's last two bytes.
  std::optional<uint16_t> nameSuffix;
  unsigned batteryIntervalMs = 10000;
  // When a central subscribes to 0x1F1F: that many numbered notifications of floodSize bytes
  // (sequence number first, little-endian), as fast as BlueZ takes them.
  unsigned floodCount = 0;
  unsigned floodSize = 20;
  // Withdraw and re-register the advertisement while no central is connected: every second, and
  // shortly after any adapter of this system starts discovering. A real controller advertises
  // every interval; btvirt's emulated one sends a single report when advertising is enabled, and
  // the kernel drops a report that comes before its scan is fully started, so a scanner (or a
  // central's connect, which scans for the device first) could miss the device for good.
  bool readvertise = false;
};

class BluezPeripheral {
 public:
  BluezPeripheral(GDBusConnection* bus, PeripheralOptions options);
  ~BluezPeripheral();
  BluezPeripheral(const BluezPeripheral&) = delete;
  BluezPeripheral& operator=(const BluezPeripheral&) = delete;

  // Exports the objects and registers them; done gets an empty text once the application and the
  // advertisement are both registered, else the failure's text.
  void Start(std::function<void(const std::string& error)> done);
  // Unregisters from BlueZ (bounded wait) and withdraws the objects.
  void Stop();
  const std::string& Name() const { return name_; }
  const std::string& AdapterAddress() const { return adapterAddress_; }

  // One exported object: the application root, a service, a characteristic or the advertisement.
  struct Node;

 private:
  // Empty, or the failure's text.
  std::string Export();
  void RegisterApplication();
  void RegisterAdvertisement();
  void Readvertise();
  bool CentralConnected(GVariant* managedObjects) const;
  void Finish(const std::string& error);
  void OnWrite(Node& characteristic, std::vector<uint8_t> value);
  void Notify(Node& characteristic, std::vector<uint8_t> value);
  void StartFlood();
  void EmitNotifying(Node& characteristic);
  GVariant* ManagedObjects() const;
  GVariant* Properties(const Node& node) const;
  Node* Find(uint16_t uuid) const;

  static void OnMethodCall(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* userData);
  static GVariant* OnGetProperty(GDBusConnection*, const char* sender, const char* path,
                                 const char* interface, const char* property, GError** error,
                                 void* userData);

  GDBusConnection* bus_;
  PeripheralOptions options_;
  std::string adapterPath_;
  std::string adapterAddress_;
  std::string name_;
  Q5Behaviour behaviour_;
  GDBusNodeInfo* interfaces_;  // what the objects export, from the shared definitions
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<guint> registrations_;
  std::function<void(const std::string&)> done_;
  bool applicationRegistered_ = false;
  bool advertisementRegistered_ = false;
  guint batteryTimer_ = 0;
  guint discoveringWatch_ = 0;
  guint readvertiseTimer_ = 0;
  guint periodicReadvertiseTimer_ = 0;
  bool readvertising_ = false;
  guint floodSource_ = 0;
  unsigned floodSent_ = 0;
  GCancellable* cancellable_;
};

}  // namespace pandrel::sim
