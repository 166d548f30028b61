// pandrel-sim: a simulated Q5 (and its neighbours) behind a BlueZ-compatible org.bluez service on
// the bus it is given. Scenarios come from a key file (--scenario) and --set GROUP.KEY=VALUE;
// --print-default shows the built-in one with every key.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <set>

#include "sim/q5/q5_behaviour.h"
#include "support/dbus_connection.h"
#include "sim/sim_bus.h"

namespace pandrel::sim {
namespace {

// Plays bluetoothd on a given bus: main builds a key-file scenario, Simulator turns it into an
// adapter and devices, and D-Bus calls and timers take each device from advertising through
// connecting and GATT export to the end of its link. Writes arrive by WriteValue or an acquired
// socket, meet in Write, pass through Q5Behaviour and return through Notify. Callbacks share state
// without locks because they run on one GLib main loop, yet a write can drop the link under its
// caller. SetInstance must run before socket events are dispatched.
constexpr const char* kDefaultScenario = R"INI(# The adapter; present=false exports none, powered=false starts it powered off.
[adapter]
present=true
powered=true
address=00:1A:7D:DA:71:13
# The adapter the devices are seen by, and further adapters (e.g. hci1;hci2) that see none.
name=hci0
others=
# Seconds after discovery stops before devices that were only seen are removed.
temporary_timeout_s=30
# Delay before StartDiscovery is answered (a busy adapter).
start_discovery_delay_ms=0

# Every other group is one device.
[q5]
# No name key: the device advertises without a name.
name=QL_Q5-3A7C
address=C4:7C:8D:6A:3A:7C
address_type=random
rssi=-58
rssi_swing=6
# Advertising interval; 0 = not advertising.
interval_ms=100
# Known to BlueZ from before (exported at start, without RSSI).
known=false
# q5: 0xFFF0 with 0x1F1F and 0x331F, and 0x180F with 0x2A19; none: no services.
gatt=q5
# Short codes left out, e.g. 1F1F;331F
missing=
# both: 0x2A19 exported and Battery1 on the device (Debian 12's bluetoothd); characteristic: 0x2A19
# only (bluetoothd -P battery); battery1: only Battery1 (a plugin that claims the service).
battery=both
battery_level=100
battery_interval_ms=1000
# Offer AcquireWrite / AcquireNotify (NotifyAcquired, WriteAcquired).
acquire=true
mtu=247
connect_delay_ms=20
# e.g. org.bluez.Error.Failed:le-connection-abort-by-local
connect_error=
resolve_delay_ms=20
# Export the Q5's own service this long after ServicesResolved (bluetoothd's last InterfacesAdded can
# come tens of milliseconds after it).
late_service_ms=0
# false: ServicesResolved never comes.
resolve=true
# Drop the link this long after connecting (0 = never).
drop_after_ms=0
# Drop the link when the n-th write arrives (0 = never).
drop_on_write=0
# Delay before answering a write request.
write_delay_ms=0
# After Disconnect, the link goes down this much later (Connect meanwhile: AlreadyConnected).
disconnect_lag_ms=0
# Properties sent as int32 instead of their type, e.g. Device1.Adapter;GattService1.Device;Device1.RSSI
retype=
# Errors per characteristic, e.g. notify_error_1F1F=org.bluez.Error.NotPermitted:Notify not permitted
# and write_error_331F=org.bluez.Error.Failed:Operation failed with ATT error: 0x80

[other]
name=Kitchen Speaker
address=5C:F3:70:11:22:33
address_type=public
rssi=-77
gatt=none
)INI";

// The fallback applies only when GLib finds no such group or key. An empty value is returned as it
// is, which is how `connect_error=` comes to mean no error.
std::string Text(GKeyFile* file, const char* group, const char* key, const char* fallback) {
  pandrel::support::Chars value{g_key_file_get_string(file, group, key, nullptr)};
  return value ? value.get() : fallback;
}
// Goes through Text with an empty fallback, so a missing and an empty value both give `fallback`.
// Text that does not start with a number gives 0, which for many keys here means never or no
// delay.
long Number(GKeyFile* file, const char* group, const char* key, long fallback) {
  std::string text = Text(file, group, key, "");
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}
// Any text other than "true" or "1" is false, including "True"; only a missing or empty value
// takes the fallback.
bool Flag(GKeyFile* file, const char* group, const char* key, bool fallback) {
  std::string text = Text(file, group, key, "");
  return text.empty() ? fallback : text == "true" || text == "1";
}

// GLib copies the bytes, so the vector may go away afterwards. The result is floating, for the
// receiver to sink. An empty vector gives a valid empty "ay".
GVariant* Bytes(const std::vector<uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}
// `value` must be an array of single bytes. For an empty array the size is 0 and the result is an
// empty vector; otherwise the bytes are copied, so they outlive the variant.
std::vector<uint8_t> BytesOf(GVariant* value) {
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return std::vector<uint8_t>(data, data + size);
}
// The builder is given the type "as" up front, so an empty list still becomes a properly typed
// empty array, as the UUIDs property needs.
GVariant* Strings(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}
// Takes ownership of each floating value as it stores it. The result is an ordinary map, so
// callers can add optional properties such as Name or RSSI afterwards; a repeated name would keep
// the last value.
std::map<std::string, pandrel::support::Variant> Props(std::initializer_list<std::pair<const char*, GVariant*>> items) {
  std::map<std::string, pandrel::support::Variant> props;
  for (auto& [name, value] : items) props[name] = pandrel::support::Sink(value);
  return props;
}

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kNotConnected = "Not connected";

struct Device;

// One exported characteristic and its client sessions. Its address is handed to bus handlers,
// timers and file descriptor watches, so it must stay put and must outlive them. Notifications go
// either to a socket (notifyFd) or to StartNotify senders (notifyClients), not to both:
// CharacteristicCall refuses one while the other is in use.
struct Characteristic {
  Device* device = nullptr;
  uint16_t code = 0;
  std::string path;
  std::vector<std::string> flags;
  std::string notifyError, writeError;
  std::set<std::string> notifyClients;  // StartNotify sessions by sender
  // The simulator's end of the socket pair from AcquireNotify; -1 means not acquired. The client
  // holds the other end.
  int notifyFd = -1;
  // GLib source ids, 0 when there is none: the first waits for the client to hang up, the second
  // for room in a full socket.
  guint notifyWatch = 0, notifyOutWatch = 0;
  std::deque<std::vector<uint8_t>> backlog;  // notifications waiting for the socket
  int writeFd = -1;
  guint writeWatch = 0;
  // Set only while a delayed write request waits for its answer. Whoever answers must clear it,
  // since an invocation may be answered once: either the timer in Write or Drop.
  GDBusMethodInvocation* writeOp = nullptr;  // the write request being answered
  Timer writeOpTimer;
  // What ReadValue returns: the last accepted write or the last value sent to StartNotify
  // sessions, whichever came later.
  std::vector<uint8_t> value;
  // A flood in progress: numbered notifications.
  uint32_t floodSent = 0, floodCount = 0, floodSize = 0, floodRate = 0;
  gint64 floodStart = 0;
  Timer floodTimer;

  bool Has(const char* flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
  // Removes the watches and closes the sockets, so that no GLib source is left with a pointer to a
  // destroyed characteristic.
  ~Characteristic() {
    ReleaseNotify();
    ReleaseWrite();
  }
  // Can be called repeatedly, because ids and descriptor are reset after use; the destructor
  // relies on this after Drop has already released them. Queued notifications are discarded. It
  // does not touch the NotifyAcquired property, which the callers change themselves.
  void ReleaseNotify() {
    // The watches go before the descriptor is closed, otherwise the loop would poll a closed
    // number, or one already reused for another file.
    if (notifyWatch) g_source_remove(notifyWatch);
    if (notifyOutWatch) g_source_remove(notifyOutWatch);
    notifyWatch = notifyOutWatch = 0;
    if (notifyFd >= 0) close(notifyFd);
    notifyFd = -1;
    backlog.clear();
  }
  // The counterpart for the write socket, equally repeatable. Records the client has sent but the
  // simulator has not read are lost.
  void ReleaseWrite() {
    if (writeWatch) g_source_remove(writeWatch);
    writeWatch = 0;
    if (writeFd >= 0) close(writeFd);
    writeFd = -1;
  }
};

// The settings and running state of one scenario group. It moves from exported to connecting to
// connected, while gattExported outlasts a link and ends only in Unexport. The scenario's devices
// exist for the whole run, whether or not they are on the bus, so callbacks may hold plain
// pointers to them.
struct Device {
  std::string group, name, address, addressType, path, gatt, battery, connectError;
  std::set<uint16_t> missing;
  std::map<uint16_t, std::string> notifyErrors, writeErrors;
  // lastRssi is the value last published, not the last one drawn, so small moves add up against
  // the same reference until the threshold is reached.
  int rssi = -60, rssiSwing = 0, lastRssi = 0;
  // False while the bus shows no RSSI; the next advertisement then publishes one whatever the
  // difference.
  bool rssiReported = false;
  unsigned interval = 100, batteryInterval = 1000, connectDelay = 0, resolveDelay = 0, lateService = 0, dropAfter = 0,
           dropOnWrite = 0, writeDelay = 0, mtu = 247, disconnectLag = 0;
  // While this is set, `connected` is still true, so a Connect has to test this flag first.
  bool lingering = false;  // Disconnect answered, the link not down yet
  Timer lagTimer;
  bool known = false, acquire = true, resolve = true;
  bool exported = false, connecting = false, connected = false, gattExported = false;
  Q5Behaviour q5;
  // The first three are totals for Stats and run on across links. writeCounter moves only when
  // drop_on_write is set.
  uint64_t writes = 0, writeBytes = 0, notifications = 0, writeCounter = 0;
  // The Connect call still to be answered, held while `connecting` is true. Connected and Drop
  // take it out with std::exchange, so it is answered once.
  GDBusMethodInvocation* connectCall = nullptr;
  Timer advertise, removal, connectTimer, resolveTimer, lateServiceTimer, batteryTimer, batteryPlugin, dropTimer;
  std::vector<std::unique_ptr<Characteristic>> characteristics;
};

// Kept per sender. filters_ remembers a client's choice even when it is not discovering, and
// discovery_ holds the entries of those that are.
struct DiscoveryClient {
  bool lowersThreshold = false;  // a filter is set
};

// Owns the exported objects and all device state. discovery_ decides whether devices advertise:
// the first client starts it and the last one to leave stops it.
class Simulator {
 public:
  // The fixed seed makes the RSSI sequence repeat from run to run for the same order of
  // advertisements. Load runs after bus_ is constructed because it registers retyped properties
  // there.
  Simulator(GDBusConnection* connection, GKeyFile* scenario) : bus_(connection), rand_(g_rand_new_with_seed(7)) {
    Load(scenario);
  }
  ~Simulator() { g_rand_free(rand_); }

  void Export() {
    // Without an adapter nothing is exported, not even the control object, though main still takes
    // the bus name.
    if (!adapterPresent_) return;
    // Every agent method succeeds with an empty reply, so a client that registers a pairing agent
    // can go on.
    bus_.Add("/org/bluez", {Interface{"org.bluez.AgentManager1", {}, [](const Call& call) {
                                        g_dbus_method_invocation_return_value(call.reply, nullptr);
                                      }, nullptr}});
    ExportAdapter();
    Interface control{"org.pandrel.Sim1", {}, [this](const Call& call) { ControlCall(call); }, nullptr};
    bus_.AddUnmanaged("/org/pandrel/Sim", std::move(control));
    g_dbus_connection_signal_subscribe(
        bus_.Connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          const gchar *name, *from, *to;
          g_variant_get(params, "(&s&s&s)", &name, &from, &to);
          // An empty new owner means the name has left the bus. For a client's unique name this is
          // the point where its discovery and notify sessions end, even if it crashed without
          // stopping them.
          if (*to == '\0') static_cast<Simulator*>(data)->ClientGone(name);
        },
        this, nullptr);
  }

 private:
  // The adapter with the devices it knows, and the adapters that see none.
  void ExportAdapter() {
    Interface adapter{"org.bluez.Adapter1",
                      Props({{"Address", g_variant_new_string(adapterAddress_.c_str())},
                             {"AddressType", g_variant_new_string("public")},
                             {"Name", g_variant_new_string("pandrel-sim")},
                             {"Alias", g_variant_new_string("pandrel-sim")},
                             {"Class", g_variant_new_uint32(0x7c010c)},
                             {"Powered", g_variant_new_boolean(powered_)},
                             {"Discoverable", g_variant_new_boolean(false)},
                             {"DiscoverableTimeout", g_variant_new_uint32(180)},
                             {"Pairable", g_variant_new_boolean(false)},
                             {"PairableTimeout", g_variant_new_uint32(0)},
                             {"Discovering", g_variant_new_boolean(false)},
                             {"UUIDs", Strings({})},
                             {"Modalias", g_variant_new_string("usb:v1D6Bp0246d0542")},
                             {"Roles", Strings({"central", "peripheral"})}}),
                      [this](const Call& call) { AdapterCall(call); },
                      [this](const std::string& property, GVariant* value) { return AdapterSet(property, value); }};
    bus_.Add(adapterPath_, std::move(adapter));
    // Further adapters see nothing: no device is in their range.
    for (size_t i = 0; i < otherAdapters_.size(); ++i) {
      // Seventeen characters and the terminating zero. The index fills the last byte, so the first
      // further adapter ends in 72:00 and the second in 72:01.
      char address[18];
      std::snprintf(address, sizeof address, "00:1A:7D:DA:72:%02X", static_cast<unsigned>(i));
      const std::string path = "/org/bluez/" + otherAdapters_[i];
      bus_.Add(path, Interface{"org.bluez.Adapter1",
                               Props({{"Address", g_variant_new_string(address)},
                                      {"AddressType", g_variant_new_string("public")},
                                      {"Name", g_variant_new_string(otherAdapters_[i].c_str())},
                                      {"Alias", g_variant_new_string(otherAdapters_[i].c_str())},
                                      {"Powered", g_variant_new_boolean(true)},
                                      {"Discovering", g_variant_new_boolean(false)},
                                      {"UUIDs", Strings({})},
                                      {"Roles", Strings({"central", "peripheral"})}}),
                               [](const Call& call) {
                                 // Discovery calls succeed but start nothing, and Discovering
                                 // stays false, so a client that picks this adapter simply finds
                                 // no devices.
                                 if (call.method == "StartDiscovery" || call.method == "StopDiscovery" ||
                                     call.method == "SetDiscoveryFilter") {
                                   return g_dbus_method_invocation_return_value(call.reply, nullptr);
                                 }
                                 ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
                               },
                               nullptr});
    }
    for (auto& device : devices_) {
      // Exported without RSSI, since no advertisement has been heard yet. The remaining devices
      // appear with their first advertisement.
      if (device->known) ExportDevice(*device, false);
    }
  }

  // The adapter goes (a dongle pulled, bluetoothd dropping it) with every device and link, and
  // comes back `awayMs` later as `name`, having forgotten every discovery.
  void Replug(const std::string& name, unsigned awayMs) {
    discovery_.clear();
    StopAdvertising();
    // Also stops the removal timers that StopAdvertising has just started.
    for (auto& d : devices_) Unexport(*d);
    bus_.RemoveTree(adapterPath_);
    for (auto& other : otherAdapters_) bus_.RemoveTree("/org/bluez/" + other);
    adapterPath_ = "/org/bluez/" + name;
    for (auto& d : devices_) d->path = DevicePath(d->address);
    // Discovery stays empty when the adapter returns, so clients have to start it again. Only
    // devices marked known are exported at once.
    replugTimer_.Start(awayMs, [this] {
      ExportAdapter();
      return false;
    });
  }

  // On hci0, C4:7C:8D:6A:3A:7C becomes /org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C. Colons are not
  // allowed in D-Bus object paths. The result depends on adapterPath_ and must be computed again
  // when that changes.
  std::string DevicePath(const std::string& address) const {
    std::string path = adapterPath_ + "/dev_" + address;
    for (auto& c : path) c = c == ':' ? '_' : c;
    return path;
  }
  // ---- scenario ----
  void Load(GKeyFile* file) {
    adapterPresent_ = Flag(file, "adapter", "present", true);
    powered_ = Flag(file, "adapter", "powered", true);
    adapterAddress_ = Text(file, "adapter", "address", "00:1A:7D:DA:71:13");
    adapterPath_ = "/org/bluez/" + Text(file, "adapter", "name", "hci0");
    pandrel::support::Strv others{g_strsplit(Text(file, "adapter", "others", "").c_str(), ";", -1)};
    for (gchar** o = others.get(); *o; ++o) {
      // Empty pieces come from an extra semicolon and are skipped, as they would give a path
      // ending in a slash.
      if (**o) otherAdapters_.push_back(*o);
    }
    temporaryTimeout_ = static_cast<unsigned>(Number(file, "adapter", "temporary_timeout_s", 30));
    startDiscoveryDelay_ = static_cast<unsigned>(Number(file, "adapter", "start_discovery_delay_ms", 0));
    pandrel::support::Strv groups{g_key_file_get_groups(file, nullptr)};
    for (gchar** g = groups.get(); *g; ++g) {
      if (std::strcmp(*g, "adapter") == 0) continue;
      auto d = std::make_unique<Device>();
      d->group = *g;
      pandrel::support::Chars name{g_key_file_get_string(file, *g, "name", nullptr)};
      d->name = name ? name.get() : "";
      d->address = Text(file, *g, "address", "C4:7C:8D:6A:3A:7C");
      // bluetoothd shows addresses in upper case. Doing it before the next line carries the
      // spelling into the path too.
      for (auto& c : d->address) c = static_cast<char>(g_ascii_toupper(c));
      d->path = DevicePath(d->address);
      // Properties that go out as int32, e.g. Device1.Adapter;GattService1.Device
      pandrel::support::Strv retyped{g_strsplit(Text(file, *g, "retype", "").c_str(), ";", -1)};
      for (gchar** r = retyped.get(); *r; ++r) {
        const char* dot = std::strchr(*r, '.');
        // GattService1.Device is split at the dot into org.bluez.GattService1 and Device. The rule
        // is registered under the device's path before anything is exported there.
        if (dot) bus_.Retype(d->path, "org.bluez." + std::string(*r, static_cast<size_t>(dot - *r)), dot + 1);
      }
      d->addressType = Text(file, *g, "address_type", "random");
      d->rssi = static_cast<int>(Number(file, *g, "rssi", -60));
      d->rssiSwing = static_cast<int>(Number(file, *g, "rssi_swing", 6));
      d->interval = static_cast<unsigned>(Number(file, *g, "interval_ms", 100));
      d->known = Flag(file, *g, "known", false);
      d->gatt = Text(file, *g, "gatt", "q5");
      pandrel::support::Strv missing{g_strsplit(Text(file, *g, "missing", "").c_str(), ";", -1)};
      for (gchar** m = missing.get(); *m; ++m) {
        // The pieces are hexadecimal without a prefix, so 331F is read as 0x331F, the form
        // AddService looks up.
        if (**m) d->missing.insert(static_cast<uint16_t>(std::strtoul(*m, nullptr, 16)));
      }
      d->battery = Text(file, *g, "battery", "both");
      d->q5 = Q5Behaviour(static_cast<uint8_t>(Number(file, *g, "battery_level", 100)));
      d->batteryInterval = static_cast<unsigned>(Number(file, *g, "battery_interval_ms", 1000));
      d->acquire = Flag(file, *g, "acquire", true);
      d->mtu = static_cast<unsigned>(Number(file, *g, "mtu", 247));
      d->connectDelay = static_cast<unsigned>(Number(file, *g, "connect_delay_ms", 20));
      d->connectError = Text(file, *g, "connect_error", "");
      d->resolveDelay = static_cast<unsigned>(Number(file, *g, "resolve_delay_ms", 20));
      d->lateService = static_cast<unsigned>(Number(file, *g, "late_service_ms", 0));
      d->resolve = Flag(file, *g, "resolve", true);
      d->dropAfter = static_cast<unsigned>(Number(file, *g, "drop_after_ms", 0));
      d->dropOnWrite = static_cast<unsigned>(Number(file, *g, "drop_on_write", 0));
      d->writeDelay = static_cast<unsigned>(Number(file, *g, "write_delay_ms", 0));
      d->disconnectLag = static_cast<unsigned>(Number(file, *g, "disconnect_lag_ms", 0));
      // The code is printed as four upper-case digits, which gives write_error_1F1F for 0x1F1F.
      // Each code gets an entry, and an empty text means the operation succeeds.
      for (uint16_t code : {kRxTxUuid, kOtaUuid, kBatteryLevelUuid}) {
        char key[32];
        std::snprintf(key, sizeof key, "notify_error_%04X", code);
        d->notifyErrors[code] = Text(file, *g, key, "");
        std::snprintf(key, sizeof key, "write_error_%04X", code);
        d->writeErrors[code] = Text(file, *g, key, "");
      }
      devices_.push_back(std::move(d));
    }
  }

  // ---- adapter ----
  bool Discovering() const { return !discovery_.empty(); }
  // One client with a filter is enough to lower the threshold for all, because the RSSI property
  // is shared by every client.
  bool ThresholdLowered() const {
    for (auto& [sender, client] : discovery_) {
      if (client.lowersThreshold) return true;
    }
    return false;
  }

  // Discovery is counted by sender: each client holds at most one session, and advertising ends
  // when the last session does. Except in the delayed start, each branch answers the call before
  // it returns.
  void AdapterCall(const Call& call) {
    if (call.method == "StartDiscovery") {
      if (!powered_) return ReturnError(call.reply, "org.bluez.Error.NotReady", "Resource Not Ready");
      if (discovery_.count(call.sender)) {
        return ReturnError(call.reply, "org.bluez.Error.InProgress", "Operation already in progress");
      }
      if (startDiscoveryDelay_) {
        // A busy adapter: the answer comes late, the rest of the service answers meanwhile.
        auto timer = std::make_shared<Timer>();
        GDBusMethodInvocation* reply = call.reply;
        const std::string sender = call.sender;
        timer->Start(startDiscoveryDelay_, [this, timer, reply, sender] {
          StartDiscovery(sender, reply);
          lateStarts_.erase(timer);
          return false;
        });
        lateStarts_.insert(timer);
        return;
      }
      StartDiscovery(call.sender, call.reply);
    } else if (call.method == "StopDiscovery") {
      // Erasing doubles as the check: zero erased entries means this sender had no session. Its
      // filter stays in filters_ for a later start.
      if (!discovery_.erase(call.sender)) {
        return ReturnError(call.reply, "org.bluez.Error.Failed", "No discovery started");
      }
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      if (discovery_.empty()) StopAdvertising();
    } else if (call.method == "SetDiscoveryFilter") {
      pandrel::support::Variant filter = pandrel::support::Own(g_variant_get_child_value(call.params, 0));
      DiscoveryClient client;
      // bluetoothd reports every RSSI (threshold zero) once a client has any filter; an empty one
      // clears it.
      client.lowersThreshold = g_variant_n_children(filter.get()) > 0;
      filters_[call.sender] = client;
      // A running session takes the new filter at once, so the next advertisement already uses it.
      if (discovery_.count(call.sender)) discovery_[call.sender] = client;
      g_dbus_method_invocation_return_value(call.reply, nullptr);
    } else if (call.method == "RemoveDevice") {
      const gchar* path;
      g_variant_get(call.params, "(&o)", &path);
      Device* d = Find(path);
      if (!d || !d->exported) return ReturnError(call.reply, "org.bluez.Error.DoesNotExist", "Does Not Exist");
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      // The device's advertising timer is left alone, so while discovery runs an advertising
      // device is exported again at its next interval.
      Unexport(*d);
    } else if (call.method == "GetDiscoveryFilters") {
      g_dbus_method_invocation_return_value(
          call.reply, g_variant_new("(@as)", Strings({"UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData"})));
    } else {
      ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
  }

  // Reached directly or after the configured delay. Power is tested again because the adapter may
  // have been switched off while the answer was waiting.
  void StartDiscovery(const std::string& sender, GDBusMethodInvocation* reply) {
    if (!powered_) return ReturnError(reply, "org.bluez.Error.NotReady", "Resource Not Ready");
    const bool first = discovery_.empty();
    // Indexing filters_ gives a client that never set a filter a default entry, meaning no lowered
    // threshold.
    discovery_[sender] = filters_[sender];
    g_dbus_method_invocation_return_value(reply, nullptr);
    // `first` was taken before the session was added. Later clients join advertising that already
    // runs, without restarting its intervals.
    if (first) StartAdvertising();
  }

  // An empty result accepts the change; any other text is the reason for refusing it.
  std::string AdapterSet(const std::string& property, GVariant* value) {
    if (property == "Powered") {
      powered_ = g_variant_get_boolean(value);
      bus_.Set(adapterPath_, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(powered_));
      if (!powered_) {
        // Clearing the sessions before the links are dropped matters: Drop starts advertising
        // again for as long as a discovery session exists.
        discovery_.clear();
        StopAdvertising();
        for (auto& d : devices_) Drop(*d);
      }
      return "";
    }
    if (property == "Alias" || property == "Discoverable" || property == "Pairable" ||
        property == "DiscoverableTimeout" || property == "PairableTimeout") {
      bus_.Set(adapterPath_, "org.bluez.Adapter1", property, g_variant_ref(value));
      return "";
    }
    return "Property is read-only";
  }

  // Called for every name that leaves the bus; names without a session change nothing. Acquired
  // sockets need no handling here, because the client's closed end is noticed by their own
  // watches.
  void ClientGone(const std::string& name) {
    filters_.erase(name);
    if (discovery_.erase(name) && discovery_.empty()) StopAdvertising();
    for (auto& d : devices_) {
      for (auto& c : d->characteristics) {
        // Notifying turns false only when the departed client was the last subscriber of this
        // characteristic.
        if (c->notifyClients.erase(name) && c->notifyClients.empty()) {
          bus_.Set(c->path, kCharacteristic, "Notifying", g_variant_new_boolean(false));
        }
      }
    }
  }

  void StartAdvertising() {
    bus_.Set(adapterPath_, "org.bluez.Adapter1", "Discovering", g_variant_new_boolean(true));
    for (auto& device : devices_) {
      Device* d = device.get();
      if (d->interval == 0) continue;
      // The first advertisement goes out at once, so even a device with a long interval appears as
      // soon as discovery starts. The timer repeats it for as long as its callback returns true.
      Advertise(*d);
      d->advertise.Start(d->interval, [this, d] {
        Advertise(*d);
        return true;
      });
    }
  }

  // Stops every device's advertising and withdraws the RSSI of exported devices without a link.
  // Devices that were only seen get a grace period before removal: with temporary_timeout_s=30 the
  // timer runs 30000 ms.
  void StopAdvertising() {
    bus_.Set(adapterPath_, "org.bluez.Adapter1", "Discovering", g_variant_new_boolean(false));
    for (auto& device : devices_) {
      Device* d = device.get();
      d->advertise.Stop();
      if (!d->exported || d->connected) continue;
      bus_.Invalidate(d->path, kDevice, "RSSI");
      d->rssiReported = false;
      if (!d->known) {
        d->removal.Start(temporaryTimeout_ * 1000, [this, d] {
          // Checked again on expiry, since a client may have connected or started discovery during
          // the wait.
          if (!d->connected && !Discovering()) Unexport(*d);
          return false;
        });
      }
    }
  }

  // One advertisement: the device appears, or its RSSI moves (by 8 dBm or more unless a discovery
  // filter is set, as bluetoothd does).
  void Advertise(Device& d) {
    // A device heard again must not be removed by a timeout left from the previous discovery.
    d.removal.Stop();
    if (d.connected) return;  // a connected Q5 does not advertise
    // The upper bound of g_rand_int_range is excluded, hence the + 1. With rssi=-58 and
    // rssi_swing=6 the values run from -64 to -52, both included.
    const int rssi = d.rssi + (d.rssiSwing ? g_rand_int_range(rand_, -d.rssiSwing, d.rssiSwing + 1) : 0);
    if (!d.exported) {
      d.lastRssi = rssi;
      ExportDevice(d, true);
      return;
    }
    // With the last published value at -58, a new -52 differs by 6 and is not reported; from -64
    // it differs by 12 and is. A threshold of 0 lets even an unchanged value through.
    const int threshold = ThresholdLowered() ? 0 : 8;
    if (!d.rssiReported || std::abs(rssi - d.lastRssi) >= threshold) {
      d.lastRssi = rssi;
      d.rssiReported = true;
      bus_.Set(d.path, kDevice, "RSSI", g_variant_new_int16(static_cast<int16_t>(rssi)));
    }
  }

  // Takes an object path, compared exactly, or an address in either case, so RemoveDevice and the
  // control calls share it. It also finds devices that are not exported; callers that care must
  // check.
  Device* Find(const std::string& pathOrAddress) {
    for (auto& d : devices_) {
      if (d->path == pathOrAddress || g_ascii_strcasecmp(d->address.c_str(), pathOrAddress.c_str()) == 0) return d.get();
    }
    return nullptr;
  }

  // ---- devices ----
  void ExportDevice(Device& d, bool seen) {
    auto props = Props({{"Address", g_variant_new_string(d.address.c_str())},
                        {"AddressType", g_variant_new_string(d.addressType.c_str())},
                        {"Alias", g_variant_new_string(d.name.empty() ? d.address.c_str() : d.name.c_str())},
                        {"Paired", g_variant_new_boolean(false)},
                        {"Bonded", g_variant_new_boolean(false)},
                        {"Trusted", g_variant_new_boolean(false)},
                        {"Blocked", g_variant_new_boolean(false)},
                        {"LegacyPairing", g_variant_new_boolean(false)},
                        {"Connected", g_variant_new_boolean(false)},
                        {"UUIDs", Strings(d.gatt == "q5" ? std::vector<std::string>{FullUuid(kBatteryServiceUuid),
                                                                                     FullUuid(kQ5ServiceUuid)}
                                                         : std::vector<std::string>{})},
                        {"Adapter", g_variant_new_object_path(adapterPath_.c_str())},
                        {"ServicesResolved", g_variant_new_boolean(false)}});
    // A nameless device has no Name property at all, while Alias falls back to the address.
    if (!d.name.empty()) props["Name"] = pandrel::support::Sink(g_variant_new_string(d.name.c_str()));
    if (seen) {
      props["RSSI"] = pandrel::support::Sink(g_variant_new_int16(static_cast<int16_t>(d.lastRssi)));
      d.rssiReported = true;
    }
    Device* device = &d;
    Interface interface{kDevice, std::move(props), [this, device](const Call& call) { DeviceCall(*device, call); },
                        [this, device](const std::string& property, GVariant* value) -> std::string {
                          if (property != "Alias" && property != "Trusted" && property != "Blocked") {
                            return "Property is read-only";
                          }
                          bus_.Set(device->path, kDevice, property, g_variant_ref(value));
                          return "";
                        }};
    bus_.Add(d.path, std::move(interface));
    d.exported = true;
  }

  // Drop comes first, while the objects still exist, so that pending calls are answered and
  // sessions end with their property changes. The bus objects are then removed before the
  // characteristics, because the handlers hold pointers to them. Clearing gattExported makes the
  // next connection build the services anew.
  void Unexport(Device& d) {
    Drop(d);
    d.removal.Stop();
    bus_.RemoveTree(d.path);
    d.characteristics.clear();
    d.gattExported = false;
    d.exported = false;
    d.rssiReported = false;
  }

  void DeviceCall(Device& d, const Call& call) {
    if (call.method == "Connect") {
      if (!powered_) return ReturnError(call.reply, "org.bluez.Error.NotReady", "Resource Not Ready");
      // Tested before `connected`, which is still true during the lag; in the other order the call
      // would succeed on a link that is about to go.
      if (d.lingering) return ReturnError(call.reply, "org.bluez.Error.AlreadyConnected", "Already Connected");
      if (d.connected) return g_dbus_method_invocation_return_value(call.reply, nullptr);
      // Only one Connect can be pending, because there is a single connectCall to keep it in.
      if (d.connecting) return ReturnError(call.reply, "org.bluez.Error.InProgress", "In Progress");
      d.connecting = true;
      // The reply is held back until Connected or Drop gives it, so the client sees the call last
      // as long as the connection attempt.
      d.connectCall = call.reply;
      Device* device = &d;
      d.connectTimer.Start(d.connectDelay, [this, device] {
        Connected(*device);
        return false;
      });
    } else if (call.method == "Disconnect") {
      // bluetoothd answers once the link is down, before the property changes go out.
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      if (d.disconnectLag && d.connected && !d.lingering) {
        // A link that takes its time to go: a Connect meanwhile is told it is already connected.
        d.lingering = true;
        // Services count as gone at once, while Connected stays true until the lag timer drops the
        // link.
        bus_.Set(d.path, kDevice, "ServicesResolved", g_variant_new_boolean(false));
        Device* device = &d;
        d.lagTimer.Start(d.disconnectLag, [this, device] {
          device->lingering = false;
          Drop(*device);
          return false;
        });
        return;
      }
      // A second Disconnect during the lag is answered but does not cut the lag short. Without a
      // lag, a Connect still pending is failed by Drop.
      if (!d.lingering) Drop(d);
    } else if (call.method == "Pair") {
      ReturnError(call.reply, "org.bluez.Error.AuthenticationFailed", "Authentication Failed");
    } else {
      ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
  }

  // Ends the connection attempt. With connect_error set, the call fails and the device stays
  // disconnected, leaving advertising as it was.
  void Connected(Device& d) {
    d.connecting = false;
    GDBusMethodInvocation* reply = std::exchange(d.connectCall, nullptr);
    if (!d.connectError.empty()) return ReturnConfiguredError(reply, d.connectError);
    d.connected = true;
    d.advertise.Stop();
    // bluetoothd reports the link up before it answers Connect (bleak relies on that order).
    bus_.Set(d.path, kDevice, "Connected", g_variant_new_boolean(true));
    // Sends the queued property change now, ahead of the reply below.
    bus_.Flush();
    g_dbus_method_invocation_return_value(reply, nullptr);
    Device* device = &d;
    if (d.resolve) {
      d.resolveTimer.Start(d.resolveDelay, [this, device] {
        Resolve(*device);
        return false;
      });
    }
    // Counted from the link coming up, not from resolved services, so a drop_after_ms shorter than
    // resolve_delay_ms ends the link before ServicesResolved.
    if (d.dropAfter) {
      d.dropTimer.Start(d.dropAfter, [this, device] {
        Drop(*device);
        return false;
      });
    }
  }

  // The link ends: pending calls fail and notify sessions end. bluetoothd keeps the GATT objects for
  // the next connection (then only Connected and ServicesResolved change); Battery1 goes.
  void Drop(Device& d) {
    // Stopped even when there is no link: a connection attempt in progress has to be cancelled
    // too, and a late callback must not act on the next link.
    d.connectTimer.Stop();
    d.resolveTimer.Stop();
    d.lateServiceTimer.Stop();
    d.batteryTimer.Stop();
    d.batteryPlugin.Stop();
    d.dropTimer.Stop();
    if (d.connecting) {
      d.connecting = false;
      ReturnError(std::exchange(d.connectCall, nullptr), "org.bluez.Error.Failed", "le-connection-abort-by-local");
    }
    if (!d.connected) return;
    for (auto& c : d.characteristics) {
      // The timer is stopped before the write is failed, otherwise it would later try to answer an
      // invocation that is already used up.
      c->writeOpTimer.Stop();
      if (c->writeOp) ReturnError(std::exchange(c->writeOp, nullptr), "org.bluez.Error.Failed", kNotConnected);
      c->floodTimer.Stop();
      c->floodCount = c->floodSent = 0;
      if (!c->notifyClients.empty()) bus_.Set(c->path, kCharacteristic, "Notifying", g_variant_new_boolean(false));
      c->notifyClients.clear();
      // These tests read the descriptors, so they come before the release calls that set them to
      // -1.
      if (c->notifyFd >= 0) bus_.Set(c->path, kCharacteristic, "NotifyAcquired", g_variant_new_boolean(false));
      if (c->writeFd >= 0) bus_.Set(c->path, kCharacteristic, "WriteAcquired", g_variant_new_boolean(false));
      c->ReleaseNotify();
      c->ReleaseWrite();
    }
    d.connected = false;
    bus_.Set(d.path, kDevice, "ServicesResolved", g_variant_new_boolean(false));
    bus_.Set(d.path, kDevice, "Connected", g_variant_new_boolean(false));
    if (bus_.Has(d.path, "org.bluez.Battery1")) bus_.Remove(d.path, {"org.bluez.Battery1"});
    // A device that is disconnected during discovery becomes visible again, first after one full
    // interval. The callers that end discovery clear discovery_ before dropping links for this
    // reason.
    if (Discovering() && d.interval) {
      Device* device = &d;
      d.advertise.Start(d.interval, [this, device] {
        Advertise(*device);
        return true;
      });
    }
  }

  // ---- GATT ----
  void Resolve(Device& d) {
    if (!d.gattExported) {
      // bluetoothd exports the device's own Generic Attribute service as well.
      AddService(d, "/service0001", 0x1801, {{0x2A05, 0x02, {"indicate"}}});
      if (d.gatt == "q5") {
        Device* device = &d;
        auto addQ5Service = [this, device] {
          AddService(*device, "/service0010", kQ5ServiceUuid,
                     {{kRxTxUuid, 0x11, {"read", "write-without-response", "write", "notify"}},
                      {kOtaUuid, 0x14, {"write-without-response", "write", "notify"}}});
        };
        if (d.lateService) {
          d.lateServiceTimer.Start(d.lateService, [addQ5Service] {
            addQ5Service();
            return false;
          });
        } else {
          addQ5Service();
        }
        // With battery=battery1 the service stays off the bus, and only Battery1 below shows the
        // level.
        if (d.battery != "battery1") {
          AddService(d, "/service0020", kBatteryServiceUuid, {{kBatteryLevelUuid, 0x21, {"read", "notify"}}});
        }
      }
      d.gattExported = true;
    }
    bus_.Set(d.path, kDevice, "ServicesResolved", g_variant_new_boolean(true));
    Device* device = &d;
    if (d.gatt == "q5" && d.battery != "characteristic") {
      // The battery plugin exports Battery1 once it has read the level, after ServicesResolved.
      d.batteryPlugin.Start(10, [this, device] {
        bus_.Add(device->path, {Interface{"org.bluez.Battery1",
                                          Props({{"Percentage", g_variant_new_byte(device->q5.BatteryLevel())},
                                                 {"Source", g_variant_new_string("GATT Battery Service")}}),
                                          nullptr, nullptr}});
        return false;
      });
    }
    d.batteryTimer.Start(d.batteryInterval, [this, device] {
      // At the lowest level nothing changes and nothing is sent, but the timer keeps running.
      // Otherwise a step from 100 to 99 updates Battery1 and notifies the single byte 99.
      if (!device->q5.Discharge()) return true;
      const uint8_t level = device->q5.BatteryLevel();
      // The battery plugin follows the notified level whether or not a client notifies.
      if (bus_.Has(device->path, "org.bluez.Battery1")) {
        bus_.Set(device->path, "org.bluez.Battery1", "Percentage", g_variant_new_byte(level));
      }
      // Null when the characteristic was left out through `missing` or battery=battery1, or when
      // the device has no Q5 services.
      if (Characteristic* c = FindCharacteristic(*device, kBatteryLevelUuid)) Notify(*c, {level});
      return true;
    });
  }

  struct CharacteristicLayout {
    uint16_t code, handle;
    std::vector<std::string> flags;
  };

  // Exports one service with its characteristics and a descriptor for each. Codes listed in
  // `missing` are skipped without moving the others, because handles are fixed in the layout
  // rather than counted.
  void AddService(Device& d, const std::string& relative, uint16_t uuid, const std::vector<CharacteristicLayout>& layouts) {
    const std::string servicePath = d.path + relative;
    bus_.Add(servicePath, {Interface{"org.bluez.GattService1",
                                     Props({{"UUID", g_variant_new_string(FullUuid(uuid).c_str())},
                                            {"Device", g_variant_new_object_path(d.path.c_str())},
                                            {"Primary", g_variant_new_boolean(true)},
                                            {"Includes", g_variant_new_objv(nullptr, 0)}}),
                                     nullptr, nullptr}});
    for (const auto& layout : layouts) {
      if (d.missing.count(layout.code)) continue;
      auto c = std::make_unique<Characteristic>();
      c->device = &d;
      c->code = layout.code;
      char name[16];
      // Handle 0x11 under /service0010 gives /service0010/char0011, the naming bluetoothd uses.
      std::snprintf(name, sizeof name, "/char%04x", layout.handle);
      c->path = servicePath + name;
      c->flags = layout.flags;
      c->notifyError = d.notifyErrors[layout.code];
      c->writeError = d.writeErrors[layout.code];
      if (layout.code == kBatteryLevelUuid) c->value = {d.q5.BatteryLevel()};
      auto props = Props({{"UUID", g_variant_new_string(FullUuid(layout.code).c_str())},
                          {"Service", g_variant_new_object_path(servicePath.c_str())},
                          {"Value", Bytes(c->value)},
                          {"Notifying", g_variant_new_boolean(false)},
                          {"Flags", Strings(layout.flags)},
                          {"MTU", g_variant_new_uint16(static_cast<uint16_t>(d.mtu))}});
      // The Acquired properties are present only when the call is offered, since clients take
      // their presence as the sign that they may acquire a socket.
      if (d.acquire && c->Has("write-without-response")) props["WriteAcquired"] = pandrel::support::Sink(g_variant_new_boolean(false));
      if (d.acquire && c->Has("notify")) props["NotifyAcquired"] = pandrel::support::Sink(g_variant_new_boolean(false));
      Characteristic* raw = c.get();
      bus_.Add(c->path, {Interface{kCharacteristic, std::move(props),
                                   [this, raw](const Call& call) { CharacteristicCall(*raw, call); }, nullptr}});
      char descriptor[16];
      // The declaration is followed by the value and then the descriptor, so handle 0x11 has its
      // descriptor at 0x13, shown as desc0013.
      std::snprintf(descriptor, sizeof descriptor, "/desc%04x", layout.handle + 2);
      bus_.Add(c->path + descriptor,
               {Interface{"org.bluez.GattDescriptor1",
                          Props({{"UUID", g_variant_new_string(FullUuid(0x2902).c_str())},
                                 {"Characteristic", g_variant_new_object_path(c->path.c_str())},
                                 {"Value", Bytes({0, 0})}}),
                          [](const Call& call) {
                            // bluetoothd owns the CCCD: clients use StartNotify.
                            if (call.method == "ReadValue") {
                              const uint8_t zero[2] = {0, 0};
                              g_dbus_method_invocation_return_value(
                                  call.reply,
                                  g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, zero, 2, 1)));
                            } else {
                              ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Write not permitted");
                            }
                          },
                          nullptr}});
      // Moving the owning pointer leaves the characteristic itself in place, so `raw` in the
      // handler stays valid even when the vector grows.
      d.characteristics.push_back(std::move(c));
    }
  }

  Characteristic* FindCharacteristic(Device& d, uint16_t code) {
    for (auto& c : d.characteristics) {
      if (c->code == code) return c.get();
    }
    return nullptr;
  }

  // Checks the link once for all methods: the objects stay on the bus between connections, so
  // clients can call them while disconnected.
  void CharacteristicCall(Characteristic& c, const Call& call) {
    Device& d = *c.device;
    if (!d.connected) return ReturnError(call.reply, "org.bluez.Error.Failed", kNotConnected);
    if (call.method == "ReadValue") {
      g_dbus_method_invocation_return_value(call.reply, g_variant_new("(@ay)", Bytes(c.value)));
    } else if (call.method == "WriteValue") {
      pandrel::support::Variant value = pandrel::support::Own(g_variant_get_child_value(call.params, 0));
      pandrel::support::Variant options = pandrel::support::Own(g_variant_get_child_value(call.params, 1));
      std::vector<uint8_t> bytes = BytesOf(value.get());
      const gchar* type = nullptr;
      g_variant_lookup(options.get(), "type", "&s", &type);
      // Without a type option the characteristic decides: a request if it supports "write",
      // otherwise a command.
      std::string kind = type ? type : (c.Has("write") ? "request" : "command");
      // An acquired socket has the characteristic to itself, so WriteValue is refused until the
      // client closes it. The next check allows one delayed request at a time, as there is one
      // writeOp.
      if (c.writeFd >= 0) return ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Write acquired");
      if (c.writeOp) return ReturnError(call.reply, "org.bluez.Error.InProgress", "In Progress");
      if ((kind == "command" && !c.Has("write-without-response")) || (kind == "request" && !c.Has("write"))) {
        return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
      }
      Write(c, std::move(bytes), kind == "request", call.reply);
    } else if (call.method == "StartNotify") {
      if (!c.Has("notify") && !c.Has("indicate")) return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
      if (!c.notifyError.empty()) return ReturnConfiguredError(call.reply, c.notifyError);
      if (c.notifyFd >= 0) return ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Notify acquired");
      const bool first = c.notifyClients.empty();
      // A set, so a client calling twice still has one session and needs one StopNotify.
      c.notifyClients.insert(call.sender);
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      if (first) bus_.Set(c.path, kCharacteristic, "Notifying", g_variant_new_boolean(true));
    } else if (call.method == "StopNotify") {
      if (!c.notifyClients.erase(call.sender)) {
        return ReturnError(call.reply, "org.bluez.Error.Failed", "No notify session started");
      }
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      if (c.notifyClients.empty()) bus_.Set(c.path, kCharacteristic, "Notifying", g_variant_new_boolean(false));
    } else if (call.method == "AcquireNotify" || call.method == "AcquireWrite") {
      const bool notify = call.method == "AcquireNotify";
      if (!d.acquire || !c.Has(notify ? "notify" : "write-without-response")) {
        return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
      }
      if (notify && !c.notifyError.empty()) return ReturnConfiguredError(call.reply, c.notifyError);
      // Notification sockets exclude both another socket and StartNotify sessions; a write socket
      // only excludes another write socket.
      if (notify ? (c.notifyFd >= 0 || !c.notifyClients.empty()) : c.writeFd >= 0) {
        return ReturnError(call.reply, "org.bluez.Error.NotPermitted", notify ? "Notify acquired" : "Write acquired");
      }
      int fds[2];
      // SOCK_SEQPACKET keeps record borders, so one record is one write or one notification. The
      // simulator's end must not block, or a slow client would halt the main loop.
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return ReturnError(call.reply, "org.bluez.Error.Failed", std::strerror(errno));
      }
      pandrel::support::Object<GUnixFDList> list{g_unix_fd_list_new_from_array(&fds[1], 1)};  // takes fds[1]
      // The "h" value 0 is an index into the descriptor list, not a descriptor. The second value
      // tells the client the MTU.
      g_dbus_method_invocation_return_value_with_unix_fd_list(
          call.reply, g_variant_new("(hq)", 0, static_cast<guint16>(d.mtu)), list.get());
      if (notify) {
        c.notifyFd = fds[0];
        // Only hang-up and errors are watched, as no data is expected from the client here. The
        // simulator keeps no use of the client's end, so closing it is what triggers this.
        c.notifyWatch = g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), &Simulator::NotifyClosed, &c);
        bus_.Set(c.path, kCharacteristic, "NotifyAcquired", g_variant_new_boolean(true));
      } else {
        c.writeFd = fds[0];
        c.writeWatch = g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Simulator::WriteReadable, &c);
        bus_.Set(c.path, kCharacteristic, "WriteAcquired", g_variant_new_boolean(true));
      }
    } else {
      ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
  }

  // Socket callbacks receive only the characteristic as data and reach the simulator through this
  // pointer, which limits the process to one instance.
  static Simulator* self_;

  static gboolean NotifyClosed(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Characteristic*>(data);
    // The return value removes this source, so its id is cleared first to keep ReleaseNotify from
    // removing it as well.
    c->notifyWatch = 0;
    c->ReleaseNotify();
    self_->bus_.Set(c->path, kCharacteristic, "NotifyAcquired", g_variant_new_boolean(false));
    return G_SOURCE_REMOVE;
  }

  static gboolean NotifyWritable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Characteristic*>(data);
    // Cleared before draining, because DrainBacklog adds a new watch only when the id is 0. With
    // the old id left in place, a socket that fills again would never be resumed.
    c->notifyOutWatch = 0;
    self_->DrainBacklog(*c);
    return G_SOURCE_REMOVE;
  }

  // Asks without waiting whether the other end is closed. This separates an empty record from the
  // end of the stream, as recv returns 0 for both.
  static bool PeerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
  }

  // Reads records until the socket is empty, each one a write without response. After a hang-up it
  // still delivers what the client sent before closing, and only then releases the socket.
  static gboolean WriteReadable(gint fd, GIOCondition condition, gpointer data) {
    auto* c = static_cast<Characteristic*>(data);
    static uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero is an empty record or the end; the end also shows as a hang-up on the next poll.
      if (n == 0 && !(condition & G_IO_HUP) && !PeerClosed(fd)) {
        self_->Write(*c, {}, false, nullptr);
        // Anything still waiting makes the watch fire again, so returning after an empty record
        // loses nothing.
        return G_SOURCE_CONTINUE;
      }
      if (n > 0) {
        // A write can drop the link and with it this characteristic.
        Device* d = c->device;
        const size_t before = d->characteristics.size();
        self_->Write(*c, std::vector<uint8_t>(buffer, buffer + n), false, nullptr);
        // After a drop the descriptor is closed and `c` may be gone, so the function leaves
        // without touching either.
        if (d->characteristics.size() != before || !d->connected) return G_SOURCE_REMOVE;
        continue;
      }
      // An empty socket is the normal end of a round. With a hang-up or error flagged, the same
      // result falls through to the release below, as nothing more will come.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(condition & (G_IO_HUP | G_IO_ERR))) {
        return G_SOURCE_CONTINUE;
      }
      break;
    }
    c->writeWatch = 0;
    c->ReleaseWrite();
    self_->bus_.Set(c->path, kCharacteristic, "WriteAcquired", g_variant_new_boolean(false));
    return G_SOURCE_REMOVE;
  }

  // A write from a client, answered as the Q5 answers it.
  void Write(Characteristic& c, std::vector<uint8_t> bytes, bool request, GDBusMethodInvocation* reply) {
    Device& d = *c.device;
    ++d.writes;
    d.writeBytes += bytes.size();
    // The counter is not reset between links and is compared for equality, so drop_on_write=3 ends
    // the link at the third write and lets the fourth through.
    if (d.dropOnWrite && ++d.writeCounter == d.dropOnWrite) {
      // Answered here because this call is not stored in writeOp, where Drop would find it.
      if (reply) ReturnError(reply, "org.bluez.Error.Failed", kNotConnected);
      Drop(d);
      return;
    }
    if (!c.writeError.empty()) {
      // A failed write leaves the stored value unchanged and produces no notification. From a
      // socket there is nobody to tell, so it just disappears.
      if (reply) ReturnConfiguredError(reply, c.writeError);
      return;
    }
    // Owns the bytes, since it may run after the delay when the caller's buffer is gone.
    auto done = [this, &c, bytes = std::move(bytes)] {
      c.value = bytes;
      if (auto answer = c.device->q5.OnWrite(c.code, bytes)) Notify(c, std::move(*answer));
    };
    if (request && d.writeDelay) {
      c.writeOp = reply;
      Characteristic* raw = &c;
      // The timer belongs to the characteristic, so `raw` lives as long as the timer does. Only
      // requests are delayed.
      c.writeOpTimer.Start(d.writeDelay, [raw, done] {
        // Clearing writeOp with the answer lets the next request in and keeps Drop from answering
        // twice. The reply goes out before done() sends the notification, as in the undelayed
        // path.
        g_dbus_method_invocation_return_value(std::exchange(raw->writeOp, nullptr), nullptr);
        done();
        return false;
      });
      return;
    }
    if (reply) g_dbus_method_invocation_return_value(reply, nullptr);
    done();
  }

  // A notification: to the notify socket when acquired (queued while the socket is full, so none is
  // lost), and as a "Value" change to StartNotify sessions.
  void Notify(Characteristic& c, std::vector<uint8_t> bytes) {
    if (!c.device->connected) return;
    // Counted whether or not a client listens, so Stats shows what the device sent rather than
    // what was received.
    ++c.device->notifications;
    if (c.notifyFd >= 0) {
      // Each value goes through the queue, even when the socket has room, so it cannot overtake
      // older ones still waiting.
      c.backlog.push_back(bytes);
      DrainBacklog(c);
    }
    if (!c.notifyClients.empty()) {
      c.value = bytes;
      // bluetoothd sends each notified value at once, never merged with the next.
      bus_.Set(c.path, kCharacteristic, "Value", Bytes(bytes));
      bus_.Flush();
    }
  }

  // Sends queued records in order until the queue is empty or the socket is full. A record leaves
  // the queue only after it has been sent, so a full socket costs nothing. Any other error means
  // the socket is finished and takes the remaining queue with it.
  void DrainBacklog(Characteristic& c) {
    while (c.notifyFd >= 0 && !c.backlog.empty()) {
      const auto& front = c.backlog.front();
      // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the
      // process.
      const ssize_t n = send(c.notifyFd, front.data(), front.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c.notifyOutWatch) c.notifyOutWatch = g_unix_fd_add(c.notifyFd, G_IO_OUT, &Simulator::NotifyWritable, &c);
        return;
      }
      if (n < 0) {
        c.ReleaseNotify();
        bus_.Set(c.path, kCharacteristic, "NotifyAcquired", g_variant_new_boolean(false));
        return;
      }
      c.backlog.pop_front();
    }
    // A flood that paused on a long queue has no timer of its own, so this call is what sets it
    // going again.
    if (c.floodSent < c.floodCount) ContinueFlood(c);
  }

  // ---- control ----
  void ControlCall(const Call& call) {
    const gchar* address;
    if (call.method == "Flood") {
      guint16 code;
      guint32 count, size, rate;
      g_variant_get(call.params, "(&squuu)", &address, &code, &count, &size, &rate);
      Device* d = Find(address);
      Characteristic* c = d ? FindCharacteristic(*d, code) : nullptr;
      if (!c) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such characteristic");
      c->floodSent = 0;
      c->floodCount = count;
      // At least four bytes, because the sequence number is written into the first four. A
      // requested size of 0 therefore gives 4-byte notifications.
      c->floodSize = std::max<guint32>(size, 4);
      c->floodRate = rate;
      c->floodStart = g_get_monotonic_time();
      // Answered before the first notification, so the caller does not wait for the flood. A new
      // Flood replaces one in progress and starts again at number 0.
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      ContinueFlood(*c);
    } else if (call.method == "Stats") {
      g_variant_get(call.params, "(&s)", &address);
      Device* d = Find(address);
      if (!d) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such device");
      g_dbus_method_invocation_return_value(call.reply,
                                            g_variant_new("(ttt)", d->writes, d->writeBytes, d->notifications));
    } else if (call.method == "EmitMalformed") {
      // The ObjectManager's and the properties' signals with arguments of other types, as a buggy
      // or hostile service could send them.
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      GDBusConnection* bus = bus_.Connection();
      g_dbus_connection_emit_signal(bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                    g_variant_new("(s)", "/org/bluez/hci0/dev_00_00_00_00_00_01"), nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                                    g_variant_new("(i)", 1), nullptr);
      for (auto& d : devices_) {
        if (!d->exported) continue;
        g_dbus_connection_emit_signal(bus, nullptr, d->path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", g_variant_new("(ii)", 1, 2), nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, d->path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", nullptr, nullptr);
      }
    } else if (call.method == "ReplugAdapter") {
      const gchar* name;
      guint32 awayMs;
      g_variant_get(call.params, "(&su)", &name, &awayMs);
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      Replug(name, awayMs);
    } else if (call.method == "DropLink") {
      g_variant_get(call.params, "(&s)", &address);
      Device* d = Find(address);
      if (!d) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such device");
      g_dbus_method_invocation_return_value(call.reply, nullptr);
      // Ends the link without a client asking for it; a device that is not connected stays as it
      // is.
      Drop(*d);
    }
  }

  // Numbered notifications (little-endian sequence number, then padding), at `floodRate` per second
  // or as fast as the receiver takes them.
  void ContinueFlood(Characteristic& c) {
    Characteristic* raw = &c;
    while (c.floodSent < c.floodCount) {
      if (c.floodRate) {
        const gint64 elapsed = g_get_monotonic_time() - c.floodStart;
        // Computed from the start of the flood, so late timers are caught up and the rate does not
        // drift. At 100 per second, 25000 µs give 2 + 1 = 3 due; the + 1 lets the first go at
        // once.
        const uint64_t due = static_cast<uint64_t>(elapsed) * c.floodRate / 1000000 + 1;
        if (c.floodSent >= due) {
          c.floodTimer.Start(1, [this, raw] {
            ContinueFlood(*raw);
            return false;
          });
          return;
        }
      }
      if (c.backlog.size() >= 64) return;  // resumed when the socket drains
      std::vector<uint8_t> bytes(c.floodSize, 0xA5);
      // Advanced before Notify, which can come back into this function through DrainBacklog;
      // otherwise the same number would be sent twice.
      const uint32_t n = c.floodSent++;
      // Lowest byte first: number 258 is sent as 02 01 00 00.
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
      Notify(c, std::move(bytes));
      if (!c.device->connected) return;
      // Let the loop turn now and then.
      if (c.notifyFd < 0 && c.floodSent % 64 == 0) {
        c.floodTimer.Start(0, [this, raw] {
          ContinueFlood(*raw);
          return false;
        });
        return;
      }
    }
  }

  // Declared first and therefore destroyed last, after the timers and devices whose callbacks use
  // it.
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

 public:
  static void SetInstance(Simulator* s) { self_ = s; }
};

Simulator* Simulator::self_ = nullptr;

}  // namespace
}  // namespace pandrel::sim

// Options, scenario, connection, export and bus name follow in this order. Exit status 2 means
// wrong options or an unusable scenario, 1 means trouble with the bus, and 0 a normal end.
int main(int argc, char** argv) {
  gchar* busAddressText = nullptr;
  gchar* scenarioFileText = nullptr;
  gchar** setsText = nullptr;
  gboolean printDefault = FALSE;
  GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &busAddressText, "Bus address (default: DBUS_SYSTEM_BUS_ADDRESS)", "ADDRESS"},
      {"scenario", 0, 0, G_OPTION_ARG_FILENAME, &scenarioFileText, "Scenario key file (replaces the default)", "FILE"},
      {"set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &setsText, "Set one scenario key", "GROUP.KEY=VALUE"},
      {"print-default", 0, 0, G_OPTION_ARG_NONE, &printDefault, "Print the default scenario", nullptr},
      {}};
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> options(
      g_option_context_new("- simulated Q5 behind a BlueZ-compatible service"), &g_option_context_free);
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  GError* rawError = nullptr;
  const bool parsed = g_option_context_parse(options.get(), &argc, &argv, &rawError);
  // The parsed strings get their owners before the result is checked, so they are freed on every
  // return below.
  pandrel::support::Chars busAddress{busAddressText}, scenarioFile{scenarioFileText};
  pandrel::support::Strv sets{setsText};
  pandrel::support::Error error{rawError};
  if (!parsed) {
    std::fprintf(stderr, "pandrel-sim: %s\n", error->message);
    return 2;
  }
  if (printDefault) {
    std::fputs(pandrel::sim::kDefaultScenario, stdout);
    return 0;
  }
  pandrel::support::KeyFile scenario{g_key_file_new()};
  const bool loaded = scenarioFile
                          ? g_key_file_load_from_file(scenario.get(), scenarioFile.get(), G_KEY_FILE_NONE, &rawError)
                          : g_key_file_load_from_data(scenario.get(), pandrel::sim::kDefaultScenario, -1, G_KEY_FILE_NONE, &rawError);
  error.reset(rawError);
  if (!loaded) {
    std::fprintf(stderr, "pandrel-sim: scenario: %s\n", error->message);
    return 2;
  }
  // Applied after loading, so these values win over both the default and a scenario file. Naming a
  // new group adds a device.
  for (gchar** s = sets.get(); s && *s; ++s) {
    const char* equals = std::strchr(*s, '=');
    // The dot is looked for only before the first equals sign, so values may contain both:
    // q5.connect_error=org.bluez.Error.Failed:x splits into q5, connect_error and the rest.
    const char* dot = equals ? static_cast<const char*>(std::memchr(*s, '.', static_cast<size_t>(equals - *s))) : nullptr;
    if (!dot) {
      std::fprintf(stderr, "pandrel-sim: --set wants GROUP.KEY=VALUE, not %s\n", *s);
      return 2;
    }
    std::string group(*s, static_cast<size_t>(dot - *s)), key(dot + 1, static_cast<size_t>(equals - dot - 1));
    g_key_file_set_string(scenario.get(), group.c_str(), key.c_str(), equals + 1);
  }

  const char* address = busAddress ? busAddress.get() : g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "pandrel-sim: give --bus or DBUS_SYSTEM_BUS_ADDRESS\n");
    return 2;
  }
  pandrel::support::Object<GDBusConnection> connection = pandrel::support::OpenBusConnection(address, &rawError);
  error.reset(rawError);
  if (!connection) {
    std::fprintf(stderr, "pandrel-sim: cannot reach %s: %s\n", address, error->message);
    return 1;
  }
  // Without the bus there is nothing to simulate, so the process ends when the connection is
  // closed from the other side.
  g_dbus_connection_set_exit_on_close(connection.get(), TRUE);

  pandrel::sim::Simulator simulator(connection.get(), scenario.get());
  // Set before the main loop runs, because the socket callbacks dispatched there use it unchecked.
  pandrel::sim::Simulator::SetInstance(&simulator);
  simulator.Export();

  pandrel::support::Loop loop{g_main_loop_new(nullptr, FALSE)};
  // Requested only after Export, so a client that waits for org.bluez to appear finds the objects
  // in place. DO_NOT_QUEUE makes the call report at once when another service owns the name.
  pandrel::support::Variant reply = pandrel::support::Own(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.bluez", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &rawError));
  error.reset(rawError);
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  // `result` stays 0 when the call itself failed, so one test covers both cases; the message adds
  // the error text only if there is one.
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "pandrel-sim: cannot own org.bluez%s%s\n", error ? ": " : "", error ? error->message : "");
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a process waiting for this line would not
  // see it.
  std::fflush(stdout);
  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  // These handlers run from the main loop, not in signal context, so quitting there is allowed.
  // main then returns normally and the simulator's sockets and timers are cleaned up by their
  // destructors.
  g_unix_signal_add(SIGTERM, quit, loop.get());
  g_unix_signal_add(SIGINT, quit, loop.get());
  g_main_loop_run(loop.get());
  return 0;
}
