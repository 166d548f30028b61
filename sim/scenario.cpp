// The scenario: the built-in default, and the devices and adapter read from a key file.
#include "sim/simulator.h"

#include <cstdlib>
#include <cstring>

namespace pandrel::sim {

// Supplies the built-in scenario text and turns a parsed key file into the simulator's state. Load
// reads the adapter group first and then makes one Device from each other group, through Text,
// Number and Flag, which put a default in place of a missing key. The adapter's path is settled
// before the first device, because device paths and the retyped properties registered under them
// depend on it. Load appends to devices_ and otherAdapters_ without clearing them, so a second run
// would add to the first.
const char* const kDefaultScenario =
    R"INI(# The adapter; present=false exports none, powered=false starts it powered off.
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
# What a firmware version query on 0x331F is answered with.
firmware_version=1.0.0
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
# Write each wallpaper the device receives (size and checksum verified) to this PNG file.
wallpaper_png=
# Errors per characteristic, e.g. notify_error_1F1F=org.bluez.Error.NotPermitted:Notify not permitted
# and write_error_331F=org.bluez.Error.Failed:Operation failed with ATT error: 0x80

[other]
name=Kitchen Speaker
address=5C:F3:70:11:22:33
address_type=public
rssi=-77
gatt=none
)INI";

namespace {

// GLib returns null for a missing group or key, and only then is the fallback used. A key that is
// present but empty yields an empty string: `gatt=` gives "", while leaving the line out gives
// "q5".
std::string Text(GKeyFile* file, const char* group, const char* key, const char* fallback) {
  pandrel::support::Chars value{g_key_file_get_string(file, group, key, nullptr)};
  return value ? value.get() : fallback;
}
// Unlike Text, an empty value counts as missing here, so `rssi=` keeps the fallback. strtol reads
// decimal digits up to the first other character: "30s" gives 30, and "fast" gives 0 rather than
// the fallback.
long Number(GKeyFile* file, const char* group, const char* key, long fallback) {
  std::string text = Text(file, group, key, "");
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}
// Only the exact texts "true" and "1" switch a flag on. "yes" or "TRUE" switch it off even where
// the fallback is true; an empty value keeps the fallback.
bool Flag(GKeyFile* file, const char* group, const char* key, bool fallback) {
  std::string text = Text(file, group, key, "");
  return text.empty() ? fallback : text == "true" || text == "1";
}

}  // namespace

void Simulator::Load(GKeyFile* file) {
  adapterPresent_ = Flag(file, "adapter", "present", true);
  powered_ = Flag(file, "adapter", "powered", true);
  adapterAddress_ = Text(file, "adapter", "address", "00:1A:7D:DA:71:13");
  adapterPath_ = "/org/bluez/" + Text(file, "adapter", "name", "hci0");
  pandrel::support::Strv others{g_strsplit(Text(file, "adapter", "others", "").c_str(), ";", -1)};
  for (gchar** o = others.get(); *o; ++o) {
    // A trailing separator, as in "hci1;", leaves an empty last piece, which would otherwise
    // become an adapter path without a name.
    if (**o) otherAdapters_.push_back(*o);
  }
  temporaryTimeout_ = static_cast<unsigned>(Number(file, "adapter", "temporary_timeout_s", 30));
  startDiscoveryDelay_ =
      static_cast<unsigned>(Number(file, "adapter", "start_discovery_delay_ms", 0));
  pandrel::support::Strv groups{g_key_file_get_groups(file, nullptr)};
  for (gchar** g = groups.get(); *g; ++g) {
    // The adapter group is not a device and was read above, so its position in the file does not
    // matter.
    if (std::strcmp(*g, "adapter") == 0) continue;
    auto d = std::make_unique<Device>();
    d->group = *g;
    pandrel::support::Chars name{g_key_file_get_string(file, *g, "name", nullptr)};
    d->name = name ? name.get() : "";
    d->address = Text(file, *g, "address", "C4:7C:8D:6A:3A:7C");
    // Upper case here keeps the Address property and the path derived from it in one spelling,
    // however the file writes it.
    for (auto& c : d->address) c = static_cast<char>(g_ascii_toupper(c));
    d->path = DevicePath(d->address);
    // Properties that go out as int32, e.g. Device1.Adapter;GattService1.Device
    pandrel::support::Strv retyped{g_strsplit(Text(file, *g, "retype", "").c_str(), ";", -1)};
    for (gchar** r = retyped.get(); *r; ++r) {
      const char* dot = std::strchr(*r, '.');
      // The dot separates interface from property: Device1.Adapter registers org.bluez.Device1 and
      // Adapter. An entry without a dot is ignored.
      if (dot)
        bus_.Retype(d->path, "org.bluez." + std::string(*r, static_cast<size_t>(dot - *r)),
                    dot + 1);
    }
    d->addressType = Text(file, *g, "address_type", "random");
    d->rssi = static_cast<int>(Number(file, *g, "rssi", -60));
    d->rssiSwing = static_cast<int>(Number(file, *g, "rssi_swing", 6));
    d->interval = static_cast<unsigned>(Number(file, *g, "interval_ms", 100));
    d->known = Flag(file, *g, "known", false);
    d->gatt = Text(file, *g, "gatt", "q5");
    pandrel::support::Strv missing{g_strsplit(Text(file, *g, "missing", "").c_str(), ";", -1)};
    for (gchar** m = missing.get(); *m; ++m) {
      // Codes are read as hexadecimal with or without a 0x prefix, so 1F1F becomes 0x1F1F.
      if (**m) d->missing.insert(static_cast<uint16_t>(std::strtoul(*m, nullptr, 16)));
    }
    d->battery = Text(file, *g, "battery", "both");
    // Level and version are taken by the constructor alone, so the default-made behaviour is
    // replaced as a whole.
    d->q5 = Q5Behaviour(static_cast<uint8_t>(Number(file, *g, "battery_level", 100)),
                        Text(file, *g, "firmware_version", "1.0.0"));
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
    d->wallpaperPng = Text(file, *g, "wallpaper_png", "");
    // Error keys end in the code as four upper-case digits, such as notify_error_331F. Key names
    // are case-sensitive, so notify_error_331f would not be found. An absent key stores an empty
    // string, which stands for no error.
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

}  // namespace pandrel::sim
