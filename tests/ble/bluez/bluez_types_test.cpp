// The BlueZ platform against the sim: properties and signals of an unexpected type are absent,
// never a default, never a crash.
#include "tests/ble/bluez/bluez_fixture.h"

namespace pandrel::testing::bluez {
namespace {

// ---- properties of an unexpected type: absent, never a default, never a crash ----

enum class Scan { Reported, Nameless, NotReported };

struct TypeCase {
  const char* name;
  std::vector<std::string> sets;  // the sim's retype key first
  const char* property;           // as stderr names it
  bool opens;                     // the lookup by address gives the Q5
  Scan scan;
  bool resolves;                // its services resolve
  std::vector<uint16_t> found;  // the characteristics found, in order
  bool echoes;                  // a write to 0x1F1F comes back as a notification
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class BluezTypeTest : public BluezTest, public ::testing::WithParamInterface<TypeCase> {};

// The lines of `text` that name `part`; each object's line comes once.
std::vector<std::string> LinesNaming(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

TEST_P(BluezTypeTest, IsTakenAsAbsentOnceSaidAndNeverCrashes) {
  const auto& c = GetParam();
  // Any GLib-CRITICAL or warning (g_variant_get on the wrong type, say) ends the test here.
  const GLogLevelFlags wasFatal = g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  ::testing::internal::CaptureStderr();
  Start(c.sets);

  auto watcher = platform_->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  // Three sightings of the other device: the sim advertises every device each round, so a Q5 that
  // is reported shows among them.
  EXPECT_TRUE(seen.WaitUntil([](const auto& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const auto& a) { return a.bluetoothAddress == 0x5CF370112233; }) >= 3;
  }));
  watcher->Stop();
  {
    bool q5 = false, other = false;
    for (auto& a : seen.Get()) {
      if (a.bluetoothAddress == 0x5CF370112233) other = true;
      if (a.bluetoothAddress == kQ5 || a.localName == "QL_Q5-3A7C") {
        q5 = true;
        EXPECT_EQ(a.bluetoothAddress, kQ5);  // never under another address
        EXPECT_EQ(a.localName, c.scan == Scan::Nameless ? "" : "QL_Q5-3A7C");
        EXPECT_LE(a.rawSignalStrengthInDBm, -52);  // a real reading, not a made-up 0 dBm
      }
    }
    EXPECT_TRUE(other);
    EXPECT_EQ(q5, c.scan != Scan::NotReported);
  }

  // No other device answers for the Q5's address, and no device for an address nobody has.
  EXPECT_EQ(Await(platform_->FromBluetoothAddressAsync(0x010203040506)), nullptr);
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  EXPECT_EQ(device != nullptr, c.opens);
  if (device) {
    EXPECT_EQ(device->Name(), c.scan == Scan::Nameless ? "" : "QL_Q5-3A7C");
    if (!c.resolves) {
      EXPECT_THROW(Await(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached)),
                   pandrel::ble::PlatformError);
    } else {
      Link link = Open();
      EXPECT_EQ(link.serviceOrder, c.found);
      if (link.characteristics.count(0x1F1F)) {
        Values rxtx;
        EXPECT_EQ(Subscribe(link[0x1F1F], rxtx), GattCommunicationStatus::Success);
        EXPECT_EQ(Written(link[0x1F1F]->WriteValueWithResultAsync(
                      {5}, GattWriteOption::WriteWithoutResponse)),
                  GattCommunicationStatus::Success);
        EXPECT_EQ(Written(link[0x1F1F]->WriteValueWithResultAsync(
                      {6}, GattWriteOption::WriteWithResponse)),
                  GattCommunicationStatus::Success);
        EXPECT_EQ(rxtx.WaitFor(2, c.echoes ? 5s : 500ms), c.echoes);
      }
      if (link.characteristics.count(0x2A19) && c.echoes) {
        Values battery;
        Subscribe(link[0x2A19], battery);
        EXPECT_TRUE(battery.WaitFor(1, 3s));
      }
      link.device->Close();
    }
  }
  platform_.reset();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  g_log_set_always_fatal(wasFatal);
  const auto lines = LinesNaming(errors, std::string(c.property) + " has type 'i'");
  EXPECT_FALSE(lines.empty()) << errors;
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << errors;
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}

// Signals of the wrong signature are passed over, and the link they came in on goes on working.
TEST_F(BluezTest, SignalsOfAnotherSignatureAreIgnored) {
  const GLogLevelFlags wasFatal = g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  ::testing::internal::CaptureStderr();
  Start();
  Link link = Open();
  Values rxtx;
  Subscribe(link[0x1F1F], rxtx);
  bus_.EmitMalformed();
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({8}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  EXPECT_TRUE(rxtx.WaitFor(1));
  platform_.reset();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  g_log_set_always_fatal(wasFatal);
  EXPECT_NE(errors.find("an InterfacesAdded of another signature"), std::string::npos) << errors;
  EXPECT_NE(errors.find("a PropertiesChanged of another signature"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}

const std::vector<uint16_t> kAll{0x2A05, 0x1F1F, 0x331F, 0x2A19};

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezTypeTest,
    ::testing::Values(
        TypeCase{"DeviceAdapter",
                 {"q5.retype=Device1.Adapter"},
                 "Device1.Adapter",
                 false,
                 Scan::NotReported,
                 true,
                 {},
                 true},
        TypeCase{"DeviceAddress",
                 {"q5.retype=Device1.Address"},
                 "Device1.Address",
                 false,
                 Scan::NotReported,
                 true,
                 {},
                 true},
        TypeCase{"DeviceRssi",
                 {"q5.retype=Device1.RSSI"},
                 "Device1.RSSI",
                 true,
                 Scan::NotReported,
                 true,
                 kAll,
                 true},
        TypeCase{"DeviceName",
                 {"q5.retype=Device1.Name"},
                 "Device1.Name",
                 true,
                 Scan::Nameless,
                 true,
                 kAll,
                 true},
        TypeCase{"DeviceConnected",
                 {"q5.retype=Device1.Connected"},
                 "Device1.Connected",
                 true,
                 Scan::Reported,
                 false,
                 {},
                 true},
        TypeCase{"DeviceServicesResolved",
                 {"q5.retype=Device1.ServicesResolved"},
                 "Device1.ServicesResolved",
                 true,
                 Scan::Reported,
                 false,
                 {},
                 true},
        // The battery plugin's level stands in for the services that can no longer be placed.
        TypeCase{"ServiceDevice",
                 {"q5.retype=GattService1.Device"},
                 "GattService1.Device",
                 true,
                 Scan::Reported,
                 true,
                 {0x2A19},
                 true},
        TypeCase{"CharacteristicService",
                 {"q5.retype=GattCharacteristic1.Service"},
                 "GattCharacteristic1.Service",
                 true,
                 Scan::Reported,
                 true,
                 {},
                 true},
        TypeCase{"CharacteristicUuid",
                 {"q5.retype=GattCharacteristic1.UUID"},
                 "GattCharacteristic1.UUID",
                 true,
                 Scan::Reported,
                 true,
                 {},
                 true},
        TypeCase{"CharacteristicMtu",
                 {"q5.retype=GattCharacteristic1.MTU"},
                 "GattCharacteristic1.MTU",
                 true,
                 Scan::Reported,
                 true,
                 kAll,
                 true},
        TypeCase{"NotifyAcquired",
                 {"q5.retype=GattCharacteristic1.NotifyAcquired"},
                 "GattCharacteristic1.NotifyAcquired",
                 true,
                 Scan::Reported,
                 true,
                 kAll,
                 true},
        TypeCase{"WriteAcquired",
                 {"q5.retype=GattCharacteristic1.WriteAcquired"},
                 "GattCharacteristic1.WriteAcquired",
                 true,
                 Scan::Reported,
                 true,
                 kAll,
                 true},
        // Notified values that are not bytes are dropped, one by one.
        TypeCase{"CharacteristicValue",
                 {"q5.retype=GattCharacteristic1.Value", "q5.acquire=false"},
                 "GattCharacteristic1.Value",
                 true,
                 Scan::Reported,
                 true,
                 kAll,
                 false},
        // Unplaced by its UUID, the battery service is found by the device's UUIDs instead.
        TypeCase{"ServiceUuid",
                 {"q5.retype=GattService1.UUID"},
                 "GattService1.UUID",
                 true,
                 Scan::Reported,
                 true,
                 {0x2A05, 0x1F1F, 0x331F, 0x2A19, 0x2A19},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pandrel::testing::bluez
