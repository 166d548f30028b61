// The simulated BlueZ: one adapter (and others that see nothing), its devices, their GATT objects
// and the sim's control interface. Runs on: the sim's main loop, its only thread.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/bluez/interfaces.h"
#include "sim/bluez/values.h"
#include "sim/q5/q5_behaviour.h"
#include "sim/sim_bus.h"
#include "support/glib_ptr.h"

namespace pandrel::sim {

extern const char* const kDefaultScenario;

inline constexpr const char* kNotConnected = "Not connected";

inline std::map<std::string, pandrel::support::Variant> Props(
    std::initializer_list<std::pair<const char*, GVariant*>> items) {
  std::map<std::string, pandrel::support::Variant> props;
  for (auto& [name, value] : items) props[name] = pandrel::support::Sink(value);
  return props;
}

struct Device;

struct Characteristic {
  Device* device = nullptr;
  uint16_t code = 0;
  std::string path;
  std::vector<std::string> flags;
  std::string notifyError, writeError;
  std::set<std::string> notifyClients;  // StartNotify sessions by sender
  int notifyFd = -1;
  guint notifyWatch = 0, notifyOutWatch = 0;
  std::deque<std::vector<uint8_t>> backlog;  // notifications waiting for the socket
  int writeFd = -1;
  guint writeWatch = 0;
  GDBusMethodInvocation* writeOp = nullptr;  // the write request being answered
  Timer writeOpTimer;
  std::vector<uint8_t> value;
  // A flood in progress: numbered notifications.
  uint32_t floodSent = 0, floodCount = 0, floodSize = 0, floodRate = 0;
  gint64 floodStart = 0;
  Timer floodTimer;

  bool Has(const char* flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  ~Characteristic() {
    ReleaseNotify();
    ReleaseWrite();
  }
  void ReleaseNotify() {
    if (notifyWatch) g_source_remove(notifyWatch);
    if (notifyOutWatch) g_source_remove(notifyOutWatch);
    notifyWatch = notifyOutWatch = 0;
    if (notifyFd >= 0) close(notifyFd);
    notifyFd = -1;
    backlog.clear();
  }
  void ReleaseWrite() {
    if (writeWatch) g_source_remove(writeWatch);
    writeWatch = 0;
    if (writeFd >= 0) close(writeFd);
    writeFd = -1;
  }
};

struct Device {
  std::string group, name, address, addressType, path, gatt, battery, connectError;
  std::string wallpaperPng;  // where each wallpaper received goes, if anywhere
  unsigned wallpapersWritten = 0;
  std::set<uint16_t> missing;
  std::map<uint16_t, std::string> notifyErrors, writeErrors;
  int rssi = -60, rssiSwing = 0, lastRssi = 0;
  bool rssiReported = false;
  unsigned interval = 100, batteryInterval = 1000, connectDelay = 0, resolveDelay = 0,
           lateService = 0, dropAfter = 0, dropOnWrite = 0, writeDelay = 0, mtu = 247,
           disconnectLag = 0;
  bool lingering = false;  // Disconnect answered, the link not down yet
  Timer lagTimer;
  bool known = false, acquire = true, resolve = true;
  bool exported = false, connecting = false, connected = false, gattExported = false;
  Q5Behaviour q5;
  uint64_t writes = 0, writeBytes = 0, notifications = 0, writeCounter = 0;
  GDBusMethodInvocation* connectCall = nullptr;
  Timer advertise, removal, connectTimer, resolveTimer, lateServiceTimer, batteryTimer,
      batteryPlugin, dropTimer;
  std::vector<std::unique_ptr<Characteristic>> characteristics;
};

struct DiscoveryClient {
  bool lowersThreshold = false;  // a filter is set
};

class Simulator {
 public:
  Simulator(GDBusConnection* connection, GKeyFile* scenario)
      : bus_(connection), rand_(g_rand_new_with_seed(7)) {
    Load(scenario);
  }
  ~Simulator() { g_rand_free(rand_); }

  void Export();

 private:
  // scenario.cpp
  void Load(GKeyFile* file);

  // adapter.cpp: the adapter and its devices
  // The adapter with the devices it knows, and the adapters that see none.
  void ExportAdapter();
  // The adapter goes (a dongle pulled, bluetoothd dropping it) with every device and link, and
  // comes back `awayMs` later as `name`, having forgotten every discovery.
  void Replug(const std::string& name, unsigned awayMs);
  std::string DevicePath(const std::string& address) const;
  bool Discovering() const { return !discovery_.empty(); }
  bool ThresholdLowered() const;
  void AdapterCall(const Call& call);
  void StartDiscovery(const std::string& sender, GDBusMethodInvocation* reply);
  std::string AdapterSet(const std::string& property, GVariant* value);
  void ClientGone(const std::string& name);
  void StartAdvertising();
  void StopAdvertising();
  // One advertisement: the device appears, or its RSSI moves (by 8 dBm or more unless a discovery
  // filter is set, as bluetoothd does).
  void Advertise(Device& d);
  Device* Find(const std::string& pathOrAddress);
  void ExportDevice(Device& d, bool seen);
  void Unexport(Device& d);
  void DeviceCall(Device& d, const Call& call);
  void Connected(Device& d);
  // The link ends: pending calls fail and notify sessions end. bluetoothd keeps the GATT objects
  // for the next connection (then only Connected and ServicesResolved change); Battery1 goes.
  void Drop(Device& d);

  // gatt_io.cpp: services, characteristics, reads, writes, notifications, acquired sockets
  struct CharacteristicLayout {
    uint16_t code, handle;
    std::vector<std::string> flags;
  };
  void Resolve(Device& d);
  void AddService(Device& d, const std::string& relative, uint16_t uuid,
                  const std::vector<CharacteristicLayout>& layouts);
  Characteristic* FindCharacteristic(Device& d, uint16_t code);
  void CharacteristicCall(Characteristic& c, const Call& call);
  static gboolean NotifyClosed(gint, GIOCondition, gpointer data);
  static gboolean NotifyWritable(gint, GIOCondition, gpointer data);
  static gboolean WriteReadable(gint fd, GIOCondition condition, gpointer data);
  // A write from a client, answered as the Q5 answers it.
  void Write(Characteristic& c, std::vector<uint8_t> bytes, bool request,
             GDBusMethodInvocation* reply);
  // A notification: to the notify socket when acquired (queued while the socket is full, so none is
  // lost), and as a "Value" change to StartNotify sessions.
  void Notify(Characteristic& c, std::vector<uint8_t> bytes);
  void DrainBacklog(Characteristic& c);

  // control.cpp
  void ControlCall(const Call& call);
  // Numbered notifications (little-endian sequence number, then padding), at `floodRate` per second
  // or as fast as the receiver takes them.
  void ContinueFlood(Characteristic& c);
  // A request held back by a delay of the scenario (a late Connect, write or StartDiscovery) has
  // begun: WaitHeld callers waiting for this many are answered.
  void HeldBack();

  static Simulator* self_;  // the one instance, for the main loop's plain callbacks
  Bus bus_;
  GRand* rand_;
  bool adapterPresent_ = true, powered_ = true;
  std::string adapterAddress_, adapterPath_;
  std::vector<std::string> otherAdapters_;
  unsigned temporaryTimeout_ = 30, startDiscoveryDelay_ = 0;
  Timer replugTimer_;
  std::set<std::shared_ptr<Timer>> lateStarts_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, DiscoveryClient> discovery_, filters_;
  std::vector<uint8_t> received_ = std::vector<uint8_t>(65536);  // from an acquired write socket
  uint32_t heldBack_ = 0;  // requests held back by a delay so far
  std::vector<std::pair<uint32_t, GDBusMethodInvocation*>> heldWaiters_;

 public:
  static void SetInstance(Simulator* s) { self_ = s; }
};

}  // namespace pandrel::sim
