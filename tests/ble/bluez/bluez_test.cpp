// The BlueZ platform through the Bluetooth interface, against the simulated Q5 on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gio/gio.h>

#include "ble/bluez/bluez_platform.h"
#include "tests/ble/bluez/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using pandrel::ble::GattCommunicationStatus;
using pandrel::ble::GattWriteOption;
using pandrel::testing::Await;

// A write's status, waited for.
GattCommunicationStatus Written(pandrel::support::Async<pandrel::ble::GattWriteResult> write,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return Await(std::move(write), timeout).status;
}

constexpr uint64_t kQ5 = 0xC47C8D6A3A7C;
constexpr const char* kQ5Text = "C4:7C:8D:6A:3A:7C";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kQ5Path = "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C";
constexpr auto kNotify = pandrel::ble::GattClientCharacteristicConfigurationDescriptorValue::Notify;

// What a handler received on a platform thread, waited for with a timeout. Handlers share the
// record, so one the platform still calls after the recorder has gone does no harm.
template <typename Item>
class Received {
 public:
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&](const std::vector<Item>& items) { return items.size() >= count; },
                     timeout);
  }
  bool WaitUntil(const std::function<bool(const std::vector<Item>&)>& seen,
                 std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, timeout, [&] { return seen(record_->items); });
  }
  std::vector<Item> Get() {
    std::lock_guard lock(record_->mutex);
    return record_->items;
  }
  size_t Size() {
    std::lock_guard lock(record_->mutex);
    return record_->items.size();
  }

 protected:
  std::function<void(Item)> Adder() const {
    return [record = record_](Item item) {
      std::lock_guard lock(record->mutex);
      record->items.push_back(std::move(item));
      record->changed.notify_all();
    };
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A characteristic's values.
class Values : public Received<std::vector<uint8_t>> {
 public:
  std::function<void(std::span<const uint8_t>)> Handler() {
    return [add = Adder()](std::span<const uint8_t> v) { add({v.begin(), v.end()}); };
  }
};

// A watcher's advertisements.
class Advertisements : public Received<pandrel::ble::AdvertisementReceivedEventArgs> {
 public:
  std::function<void(const pandrel::ble::AdvertisementReceivedEventArgs&)> Handler() {
    return [add = Adder()](const pandrel::ble::AdvertisementReceivedEventArgs& a) { add(a); };
  }
};

struct Link {
  std::shared_ptr<pandrel::ble::BluetoothLEDevice> device;
  std::vector<uint16_t> serviceOrder;  // short codes of the characteristics, in enumeration order
  std::map<uint16_t, std::shared_ptr<pandrel::ble::GattCharacteristic>> characteristics;
  std::shared_ptr<pandrel::ble::GattCharacteristic> operator[](uint16_t code) {
    return characteristics.at(code);
  }
};

class BluezTest : public ::testing::Test {
 public:
  static pandrel::ble::bluez::Options Fast() {
    pandrel::ble::bluez::Options options;
    options.callTimeout = 5s;
    options.servicesResolvedTimeout = 2s;
    options.addressSearchTimeout = 1500ms;
    return options;
  }

 protected:
  // A Q5 known to BlueZ from before, so no scan is needed to open it.
  void Start(std::vector<std::string> sets = {}, const std::string& scenario = "") {
    sets.insert(sets.begin(), "q5.known=true");
    bus_.StartSim(scenario, sets);
    platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  }

  Link Open() {
    Link link;
    link.device = Await(platform_->FromBluetoothAddressAsync(kQ5));
    if (!link.device) throw std::runtime_error("no device");
    auto services =
        Await(link.device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    for (auto& service : services.services) {
      auto result =
          Await(service->GetCharacteristicsAsync(pandrel::ble::BluetoothCacheMode::Uncached));
      for (auto& c : result.characteristics) {
        link.serviceOrder.push_back(c->GetUuid().ShortCode());
        link.characteristics[c->GetUuid().ShortCode()] = c;
      }
    }
    return link;
  }

  // The handler first: its registration reaches the platform's thread before the descriptor write,
  // so no value sent once notifications are on can come before it.
  static GattCommunicationStatus Subscribe(
      const std::shared_ptr<pandrel::ble::GattCharacteristic>& c, Values& values) {
    c->AddValueChangedHandler(values.Handler());
    return Await(c->WriteClientCharacteristicConfigurationDescriptorAsync(kNotify));
  }

  pandrel::testing::SimBus bus_;
  std::shared_ptr<pandrel::ble::BluetoothPlatform> platform_;
};

// With several adapters the lowest-numbered one is used: hci2 before hci3 and hci10 (which sort
// first as text). Only hci2 sees the devices.
TEST_F(BluezTest, SeveralAdaptersTheLowestNumberedOneScansAndConnects) {
  Start({"adapter.name=hci2", "adapter.others=hci10;hci3"});
  auto watcher = platform_->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  EXPECT_TRUE(seen.WaitUntil([](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const auto& a) { return a.bluetoothAddress == kQ5; });
  }));
  watcher->Stop();
  EXPECT_EQ(Open().serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
}

TEST_F(BluezTest, ScanReportsBothDevicesWithNameAddressAndChangingRssi) {
  bus_.StartSim();
  platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  auto watcher = platform_->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->SetScanningMode(pandrel::ble::BluetoothLEScanningMode::Active);
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  Await(watcher->Start());  // again: still one discovery, no error
  // Every advertisement gets through (the filter lowers BlueZ's 8 dBm threshold), so small changes
  // show: several readings of the Q5, and the other device.
  EXPECT_TRUE(seen.WaitUntil([](const auto& all) {
    std::set<int> readings;
    bool other = false;
    for (const auto& a : all) {
      if (a.bluetoothAddress == kQ5) readings.insert(a.rawSignalStrengthInDBm);
      other = other || a.bluetoothAddress == 0x5CF370112233;
    }
    return readings.size() > 3 && other;
  }));
  watcher->Stop();
  // Our Stop is the loop's StopDiscovery: once discovery is off, the watcher has stopped.
  EXPECT_TRUE(bus_.WaitForProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering", "false"));
  const auto atStop = seen.Get();
  std::set<int> q5Rssi;
  bool other = false;
  for (auto& a : atStop) {
    if (a.bluetoothAddress == kQ5) {
      EXPECT_EQ(a.localName, "QL_Q5-3A7C");
      EXPECT_GE(a.rawSignalStrengthInDBm, -64);
      EXPECT_LE(a.rawSignalStrengthInDBm, -52);
      q5Rssi.insert(a.rawSignalStrengthInDBm);
    } else if (a.bluetoothAddress == 0x5CF370112233) {
      EXPECT_EQ(a.localName, "Kitchen Speaker");
      other = true;
    }
  }
  EXPECT_GT(q5Rssi.size(), 3u);
  EXPECT_TRUE(other);
  // Nothing after Stop: a new scan's first advertisement comes after anything still on its way.
  auto next = platform_->CreateAdvertisementWatcher();
  Advertisements later;
  next->AddReceivedHandler(later.Handler());
  Await(next->Start());
  ASSERT_TRUE(later.WaitFor(1));
  next->Stop();
  EXPECT_EQ(seen.Size(), atStop.size());
}

TEST_F(BluezTest, NamelessDeviceIsReportedWithEmptyName) {
  bus_.StartSim("[adapter]\n[anon]\naddress=11:22:33:44:55:66\nrssi=-40\ngatt=none\n");
  platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  auto watcher = platform_->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  ASSERT_TRUE(seen.WaitFor(1));
  watcher->Stop();
  for (const auto& a : seen.Get()) {
    EXPECT_EQ(a.localName, "");
    EXPECT_EQ(a.bluetoothAddress, 0x112233445566u);
  }
}

TEST_F(BluezTest, StopWithoutStartIsQuiet) {
  bus_.StartSim();
  platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  auto watcher = platform_->CreateAdvertisementWatcher();
  EXPECT_NO_THROW(watcher->Stop());
  EXPECT_NO_THROW(watcher->Stop());
}

struct UnavailableCase {
  const char* name;
  const char* scenario;  // null: no sim on the bus; "nobus": no bus at all
  const char* message;
  bool lookupFails;
};

class BluezUnavailableTest : public BluezTest,
                             public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(BluezUnavailableTest, StartThrowsWithAMessageThatSaysSo) {
  const auto& c = GetParam();
  if (c.scenario && std::string(c.scenario) == "nobus") {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pandrel-bus", 1);
  } else if (c.scenario) {
    bus_.StartSim(c.scenario);
  }
  platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  auto watcher = platform_->CreateAdvertisementWatcher();
  const auto started = std::chrono::steady_clock::now();
  try {
    Await(watcher->Start());
    FAIL() << "Start succeeded";
  } catch (const pandrel::ble::PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Without BlueZ devices cannot be looked up either, and that fails rather than hangs.
  if (c.lookupFails) {
    EXPECT_THROW(Await(platform_->FromBluetoothAddressAsync(kQ5)), pandrel::ble::PlatformError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezUnavailableTest,
    ::testing::Values(
        UnavailableCase{"NoBluez", nullptr, "BlueZ is not running", true},
        UnavailableCase{"NoBus", "nobus", "Cannot reach the system bus", true},
        UnavailableCase{"NoAdapter", "[adapter]\npresent=false\n", "No Bluetooth adapter", true},
        UnavailableCase{"PoweredOff", "[adapter]\npowered=false\n[q5]\n", "is powered off", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A device BlueZ knows opens at once; one it has not seen is looked for by a discovery of its own,
// which gives up after the search time and is off again afterwards.
TEST_F(BluezTest, DeviceFromAddressFindsKnownDevicesAtOnceAndOthersByDiscovery) {
  Start();
  auto started = std::chrono::steady_clock::now();
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Name(), "QL_Q5-3A7C");
  EXPECT_LT(std::chrono::steady_clock::now() - started, Fast().addressSearchTimeout);  // no search

  auto other = Await(platform_->FromBluetoothAddressAsync(0x5CF370112233));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Name(), "Kitchen Speaker");

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Await(platform_->FromBluetoothAddressAsync(0x010203040506)), nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, Fast().addressSearchTimeout - 100ms);
  EXPECT_LT(took, Fast().addressSearchTimeout + 10s);
  EXPECT_TRUE(bus_.WaitForProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering", "false"));
}

// A JavaScript scan running meanwhile goes on undisturbed when the search ends.
TEST_F(BluezTest, AnAddressSearchLeavesARunningScanRunning) {
  Start();
  auto watcher = platform_->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  EXPECT_EQ(Await(platform_->FromBluetoothAddressAsync(0x010203040506)), nullptr);
  EXPECT_TRUE(seen.WaitFor(seen.Size() + 1));
  EXPECT_EQ(bus_.Property(kAdapterPath, "org.bluez.Adapter1", "Discovering"), "true");
  watcher->Stop();
}

TEST_F(BluezTest, ServicesAndCharacteristicsComeInHandleOrder) {
  Start();
  Link link = Open();
  EXPECT_EQ(link.serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
  EXPECT_EQ(link[0x1F1F]->GetUuid().ToString(), "00001f1f-0000-1000-8000-00805f9b34fb");
}

TEST_F(BluezTest, ServicesAnnouncedJustAfterServicesResolvedAreFound) {
  Start({"q5.late_service_ms=30"});
  Link link = Open();
  EXPECT_EQ(link.serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
}

TEST_F(BluezTest, MissingCharacteristicsAreAbsent) {
  Start({"q5.missing=1F1F;2A19"});
  EXPECT_EQ(Open().serviceOrder, (std::vector<uint16_t>{0x2A05, 0x331F}));
}

TEST_F(BluezTest, ServicesThatNeverResolveEndInAnErrorNotAHang) {
  Start({"q5.resolve=false"});
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  try {
    Await(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    FAIL();
  } catch (const pandrel::ble::PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("did not resolve"), std::string::npos) << e.what();
  }
}

TEST_F(BluezTest, ConnectFailureCarriesBluezText) {
  Start({"q5.connect_error=org.bluez.Error.Failed:le-connection-abort-by-local"});
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  try {
    Await(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    FAIL();
  } catch (const pandrel::ble::PlatformError& e) {
    EXPECT_STREQ(e.what(), "le-connection-abort-by-local");
  }
}

// Both ways BlueZ delivers notifications: the notify socket and "Value" changes after StartNotify.
class BluezDeliveryTest : public BluezTest, public ::testing::WithParamInterface<bool> {
 protected:
  void StartWithDelivery(std::vector<std::string> sets = {}) {
    sets.push_back(std::string("q5.acquire=") + (GetParam() ? "true" : "false"));
    Start(sets);
  }
};

TEST_P(BluezDeliveryTest, NotificationsOnAllThreeCharacteristics) {
  StartWithDelivery({"q5.battery_interval_ms=50"});
  Link link = Open();
  Values rxtx, ota, battery;
  ASSERT_EQ(Subscribe(link[0x1F1F], rxtx), GattCommunicationStatus::Success);
  ASSERT_EQ(Subscribe(link[0x331F], ota), GattCommunicationStatus::Success);
  ASSERT_EQ(Subscribe(link[0x2A19], battery), GattCommunicationStatus::Success);

  EXPECT_EQ(Written(link[0x1F1F]->WriteValueWithResultAsync({1, 2, 3},
                                                            GattWriteOption::WriteWithResponse)),
            GattCommunicationStatus::Success);
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({}, GattWriteOption::WriteWithoutResponse)),
      GattCommunicationStatus::Success);
  ASSERT_TRUE(rxtx.WaitFor(2));
  EXPECT_EQ(rxtx.Get(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {}}));

  EXPECT_EQ(Written(link[0x331F]->WriteValueWithResultAsync(std::vector<uint8_t>(100),
                                                            GattWriteOption::WriteWithResponse)),
            GattCommunicationStatus::Success);
  EXPECT_EQ(Written(link[0x331F]->WriteValueWithResultAsync(std::vector<uint8_t>(20),
                                                            GattWriteOption::WriteWithResponse)),
            GattCommunicationStatus::Success);
  ASSERT_TRUE(ota.WaitFor(2));
  EXPECT_EQ(ota.Get(), (std::vector<std::vector<uint8_t>>{{100, 0, 0, 0}, {120, 0, 0, 0}}));

  // The default device has both 0x2A19 and Battery1, as Debian's bluetoothd shows it: each level
  // arrives once, through the characteristic.
  ASSERT_TRUE(battery.WaitFor(3));
  auto levels = battery.Get();
  for (size_t i = 0; i < levels.size(); ++i) {
    ASSERT_EQ(levels[i].size(), 1u);
    if (i > 0) {
      EXPECT_EQ(levels[i][0] + 1, levels[i - 1][0]);
    }
  }
}

TEST_P(BluezDeliveryTest, TwoRequestWritesInARowBothSucceedInOrder) {
  StartWithDelivery({"q5.write_delay_ms=100"});
  Link link = Open();
  Values rxtx;
  Subscribe(link[0x1F1F], rxtx);
  auto first = link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse);
  auto second = link[0x1F1F]->WriteValueWithResultAsync({2}, GattWriteOption::WriteWithResponse);
  auto third = link[0x1F1F]->WriteValueWithResultAsync({3}, GattWriteOption::WriteWithoutResponse);
  EXPECT_EQ(Written(first), GattCommunicationStatus::Success);
  EXPECT_EQ(Written(second), GattCommunicationStatus::Success);
  EXPECT_EQ(Written(third), GattCommunicationStatus::Success);
  ASSERT_TRUE(rxtx.WaitFor(3));
  EXPECT_EQ(rxtx.Get(), (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}}));
}

TEST_P(BluezDeliveryTest, AfterCloseAndReconnectEveryValueArrivesOnce) {
  StartWithDelivery();
  Link first = Open();
  Values before;
  Subscribe(first[0x1F1F], before);
  first.device->Close();

  Link second = Open();
  Values after;
  ASSERT_EQ(Subscribe(second[0x1F1F], after), GattCommunicationStatus::Success);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(
        Written(second[0x1F1F]->WriteValueWithResultAsync({i}, GattWriteOption::WriteWithResponse)),
        GattCommunicationStatus::Success);
  }
  // A sixth value comes after any second copy of the first five would.
  EXPECT_EQ(
      Written(second[0x1F1F]->WriteValueWithResultAsync({5}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  ASSERT_TRUE(after.WaitFor(6));
  EXPECT_EQ(after.Get(), (std::vector<std::vector<uint8_t>>{{0}, {1}, {2}, {3}, {4}, {5}}));
  EXPECT_EQ(before.Size(), 0u);
}

// Through the notify socket (the default where BlueZ offers it).
TEST_F(BluezTest, WritesWithAndWithoutResponseInCallOrder) {
  Start();
  Link link = Open();
  Values rxtx;
  Subscribe(link[0x1F1F], rxtx);
  std::vector<pandrel::support::Async<pandrel::ble::GattWriteResult>> writes;
  for (uint8_t i = 0; i < 40; ++i) {
    writes.push_back(link[0x1F1F]->WriteValueWithResultAsync(
        {i},
        i % 3 == 0 ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse));
  }
  for (auto& w : writes) EXPECT_EQ(Written(w), GattCommunicationStatus::Success);
  ASSERT_TRUE(rxtx.WaitFor(40));
  auto values = rxtx.Get();
  for (uint8_t i = 0; i < 40; ++i) EXPECT_EQ(values[i], std::vector<uint8_t>{i});
}

INSTANTIATE_TEST_SUITE_P(Delivery, BluezDeliveryTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "NotifySocket" : "ValueChanges";
});

TEST_F(BluezTest, BatteryPluginBatteryStandsFor2A19) {
  Start({"q5.battery=battery1", "q5.battery_interval_ms=50"});
  Link link = Open();
  EXPECT_EQ(link.serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
  Values battery;
  ASSERT_EQ(Subscribe(link[0x2A19], battery), GattCommunicationStatus::Success);
  ASSERT_TRUE(battery.WaitFor(2));
  auto levels = battery.Get();
  EXPECT_EQ(levels[0].size(), 1u);
  EXPECT_EQ(levels[1][0] + 1, levels[0][0]);
  EXPECT_EQ(
      Written(link[0x2A19]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::AccessDenied);
}

struct StatusCase {
  const char* name;
  const char* set;
  bool notify;  // the descriptor write, else a write request
  GattCommunicationStatus status;
};

class BluezStatusTest : public BluezTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BluezStatusTest, BluezErrorsBecomeStatuses) {
  const auto& c = GetParam();
  Start({c.set});
  Link link = Open();
  Values values;
  if (c.notify) {
    EXPECT_EQ(Subscribe(link[0x1F1F], values), c.status);
  } else {
    EXPECT_EQ(
        Written(link[0x1F1F]->WriteValueWithResultAsync({9}, GattWriteOption::WriteWithResponse)),
        c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezStatusTest,
    ::testing::Values(
        StatusCase{"NotifyNotPermitted",
                   "q5.notify_error_1F1F=org.bluez.Error.NotPermitted:Notify not permitted", true,
                   GattCommunicationStatus::AccessDenied},
        StatusCase{"NotifyNotConnected",
                   "q5.notify_error_1F1F=org.bluez.Error.Failed:Not connected", true,
                   GattCommunicationStatus::Unreachable},
        StatusCase{
            "WriteAttError",
            "q5.write_error_1F1F=org.bluez.Error.Failed:Operation failed with ATT error: 0x80",
            false, GattCommunicationStatus::ProtocolError},
        StatusCase{"WriteNotAuthorized",
                   "q5.write_error_1F1F=org.bluez.Error.NotAuthorized:Not Authorized", false,
                   GattCommunicationStatus::AccessDenied},
        StatusCase{"WriteLinkDropped", "q5.drop_on_write=1", false,
                   GattCommunicationStatus::Unreachable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezTest, OtherBluezErrorsFailWithTheirText) {
  Start({"q5.write_error_1F1F=org.bluez.Error.Failed:Something odd"});
  Link link = Open();
  try {
    Written(link[0x1F1F]->WriteValueWithResultAsync({9}, GattWriteOption::WriteWithResponse));
    FAIL();
  } catch (const pandrel::ble::PlatformError& e) {
    EXPECT_STREQ(e.what(), "Something odd");
  }
}

TEST_F(BluezTest, DeviceThatDropsTheLinkFailsWritesAndOpensAgain) {
  Start({"q5.drop_after_ms=300"});
  Link link = Open();
  Values rxtx;
  Subscribe(link[0x1F1F], rxtx);
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithoutResponse)),
      GattCommunicationStatus::Success);
  ASSERT_TRUE(rxtx.WaitFor(1));
  EXPECT_TRUE(bus_.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
  for (auto option : {GattWriteOption::WriteWithoutResponse, GattWriteOption::WriteWithResponse}) {
    try {
      EXPECT_NE(Written(link[0x1F1F]->WriteValueWithResultAsync({2}, option)),
                GattCommunicationStatus::Success);
    } catch (const pandrel::ble::PlatformError&) {
    }
  }
  link.device->Close();
  Link again = Open();
  Values echoed;
  Subscribe(again[0x1F1F], echoed);
  EXPECT_EQ(
      Written(again[0x1F1F]->WriteValueWithResultAsync({3}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  ASSERT_TRUE(echoed.WaitFor(1));
  EXPECT_EQ(echoed.Get()[0], std::vector<uint8_t>{3});
  EXPECT_EQ(rxtx.Size(), 1u);
}

TEST_F(BluezTest, ReleasingEverythingMidConnectEndsThePendingOperation) {
  Start({"q5.connect_delay_ms=30000"});
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  auto services = device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached);
  bus_.WaitHeld(1);  // the Connect is in the sim's hands
  device.reset();
  const auto started = std::chrono::steady_clock::now();
  platform_.reset();  // the platform's thread ends here, long before the Connect is answered
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THROW(Await(services, 1s), pandrel::ble::PlatformError);
}

size_t ThreadCount() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    n += entry.is_directory();
  return n;
}

TEST_F(BluezTest, ReleasingEverythingEndsThePlatformThread) {
  Start({"q5.write_delay_ms=50"});
  auto session = [this] {
    platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
    Link link = Open();
    Values values;
    auto watcher = platform_->CreateAdvertisementWatcher();
    watcher->AddReceivedHandler([](const pandrel::ble::AdvertisementReceivedEventArgs&) {});
    Await(watcher->Start());
    for (uint16_t code : {0x1F1F, 0x331F, 0x2A19}) Subscribe(link[code], values);
    auto pending = link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse);
    auto held = link[0x1F1F]->WriteValueWithResultAsync({2}, GattWriteOption::WriteWithResponse);
    link.device->Close();
    platform_.reset();
  };
  session();  // the first also starts GLib's own D-Bus worker thread, which stays
  const size_t baseline = ThreadCount();
  session();
  // A thread's end shows only in /proc, which offers nothing to wait on: looked at until it does.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadCount(), baseline);
}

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

// ---- nothing waits for BlueZ; discovery follows the adapter ----

// Advertisements from the Q5.
class Sightings : public Received<pandrel::ble::AdvertisementReceivedEventArgs> {
 public:
  std::function<void(const pandrel::ble::AdvertisementReceivedEventArgs&)> Handler() {
    return [add = Adder()](const pandrel::ble::AdvertisementReceivedEventArgs& a) {
      if (a.bluetoothAddress == kQ5) add(a);
    };
  }
  bool WaitForMore(std::chrono::milliseconds timeout = 15s) { return WaitFor(Size() + 1, timeout); }
};

TEST_F(BluezTest, ASlowStartDiscoveryHoldsUpNothingElse) {
  Start({"adapter.start_discovery_delay_ms=5000"});
  auto options = Fast();
  options.callTimeout = 10s;
  platform_ = pandrel::ble::bluez::CreatePlatform(options);
  auto watcher = platform_->CreateAdvertisementWatcher();
  const auto started = std::chrono::steady_clock::now();
  auto scan = watcher->Start();
  EXPECT_FALSE(scan.IsDone());
  // Meanwhile a connect, a subscription and writes go through.
  Link link = Open();
  Values rxtx;
  ASSERT_EQ(Subscribe(link[0x1F1F], rxtx), GattCommunicationStatus::Success);
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  EXPECT_TRUE(rxtx.WaitFor(1));
  EXPECT_FALSE(scan.IsDone());  // all of it before the start was answered
  Await(std::move(scan), 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
}

// Stop right after Start, before BlueZ has answered: discovery ends up off, and the start still
// reports how it went.
TEST_F(BluezTest, StopRightAfterStartLeavesDiscoveryOff) {
  Start({"adapter.start_discovery_delay_ms=500"});
  auto watcher = platform_->CreateAdvertisementWatcher();
  auto scan = watcher->Start();
  watcher->Stop();
  EXPECT_NO_THROW(Await(std::move(scan)));
  EXPECT_TRUE(bus_.WaitForProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering", "false"));
  // And a start again later works as ever.
  Sightings q5;
  watcher->AddReceivedHandler(q5.Handler());
  Await(watcher->Start());
  EXPECT_TRUE(q5.WaitForMore());
}

// The adapter goes and comes back under another name (a re-plugged dongle, bluetoothd restarted
// with a new adapter object), or is powered off and on: a running scan resumes, a new one works.
struct AdapterCase {
  const char* name;
  std::function<void(pandrel::testing::SimBus&)> away;  // returns once the adapter is back
};

class BluezAdapterTest : public BluezTest, public ::testing::WithParamInterface<AdapterCase> {};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BluezAdapterTest, ARunningScanResumesAndTheNextWorks) {
  bus_.StartSim();
  platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  auto watcher = platform_->CreateAdvertisementWatcher();
  Sightings q5;
  watcher->AddReceivedHandler(q5.Handler());
  Await(watcher->Start());
  ASSERT_TRUE(q5.WaitForMore());
  GetParam().away(bus_);
  EXPECT_TRUE(q5.WaitForMore()) << "the running scan did not resume";
  watcher->Stop();

  auto second = platform_->CreateAdvertisementWatcher();
  Sightings again;
  second->AddReceivedHandler(again.Handler());
  Await(second->Start());
  EXPECT_TRUE(again.WaitForMore());
  EXPECT_NE(Await(platform_->FromBluetoothAddressAsync(kQ5)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezAdapterTest,
    ::testing::Values(
        AdapterCase{"ReplugSameName", [](auto& bus) { bus.ReplugAdapter("hci0", 300); }},
        AdapterCase{"ReplugOtherName", [](auto& bus) { bus.ReplugAdapter("hci1", 300); }},
        AdapterCase{"PowerOffOn",
                    [](auto& bus) {
                      bus.SetPowered(kAdapterPath, false);
                      bus.SetPowered(kAdapterPath, true);
                    }},
        // Seen as Powered true and Discovering false in one change.
        AdapterCase{"PowerCycledAtOnce", [](auto& bus) { bus.PowerCycle(); }},
        AdapterCase{"BluetoothdRestarted",
                    [](auto& bus) {
                      bus.KillSim();
                      bus.StartSim();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The last references to the platform and its watcher let go inside the watcher's handler, on the
// platform's own thread: the loop hands its end to itself and the link-less teardown runs there.
TEST_F(BluezTest, ReleasedInsideItsOwnHandler) {
  bus_.StartSim();
  struct Held {
    std::shared_ptr<pandrel::ble::BluetoothPlatform> platform;
    std::shared_ptr<pandrel::ble::BluetoothLEAdvertisementWatcher> watcher;
  };
  auto held = std::make_shared<Held>();
  held->platform = pandrel::ble::bluez::CreatePlatform(Fast());
  held->watcher = held->platform->CreateAdvertisementWatcher();
  std::promise<void> testLetGo, released;
  auto first = std::make_shared<std::atomic<bool>>(true);
  held->watcher->AddReceivedHandler([held, letGo = testLetGo.get_future().share(), &released,
                                     first](const pandrel::ble::AdvertisementReceivedEventArgs&) {
    if (!first->exchange(false)) return;
    letGo.wait();
    held->watcher.reset();
    held->platform.reset();
    released.set_value();
  });
  {
    auto watcher = held->watcher;
    (void)watcher->Start();
  }
  held.reset();  // the handler holds the last references now
  testLetGo.set_value();
  EXPECT_EQ(released.get_future().wait_for(30s), std::future_status::ready);
}

// ---- a released device object ends its link ----

TEST_F(BluezTest, ReleasingTheDeviceObjectDisconnects) {
  Start();
  Link link = Open();
  EXPECT_EQ(bus_.Property(kQ5Path, "org.bluez.Device1", "Connected"), "true");
  link = Link{};
  EXPECT_TRUE(bus_.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
}

TEST_F(BluezTest, AnotherDeviceObjectOfTheSameDeviceKeepsTheLink) {
  Start();
  Link first = Open();
  Link second = Open();
  first = Link{};
  // A write answered after the release: a Disconnect for it would have gone out before.
  Values rxtx;
  Subscribe(second[0x1F1F], rxtx);
  EXPECT_EQ(
      Written(second[0x1F1F]->WriteValueWithResultAsync({4}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  EXPECT_EQ(bus_.Property(kQ5Path, "org.bluez.Device1", "Connected"), "true");
  second.device->Close();
  EXPECT_TRUE(bus_.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
}

// The platform going (the process on its way out) ends the link even while the device object is
// still held, and does not take long.
TEST_F(BluezTest, ReleasingThePlatformWhileConnectedDisconnects) {
  Start();
  Link link = Open();
  const auto started = std::chrono::steady_clock::now();
  platform_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(bus_.Property(kQ5Path, "org.bluez.Device1", "Connected"), "false");
}

// ---- faults: the sim dies mid-operation; everything completes, and a restarted sim works ----

void ExpectReconnectWorks(pandrel::testing::SimBus& bus, BluezTest* test,
                          std::function<Link()> open) {
  (void)test;
  bus.StartSim("", {"q5.known=true"});
  Link link = open();
  Values rxtx;
  link[0x1F1F]->AddValueChangedHandler(rxtx.Handler());
  ASSERT_EQ(Await(link[0x1F1F]->WriteClientCharacteristicConfigurationDescriptorAsync(kNotify)),
            GattCommunicationStatus::Success);
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({7}, GattWriteOption::WriteWithResponse)),
      GattCommunicationStatus::Success);
  EXPECT_TRUE(rxtx.WaitFor(1));
}

TEST_F(BluezTest, SimKilledDuringConnect) {
  Start({"q5.connect_delay_ms=3000"});
  auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
  auto services = device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached);
  bus_.WaitHeld(1);  // the Connect is in the sim's hands
  bus_.KillSim();
  EXPECT_THROW(Await(services, 5s), pandrel::ble::PlatformError);
  device->Close();
  ExpectReconnectWorks(bus_, this, [this] { return Open(); });
}

TEST_F(BluezTest, SimKilledDuringWrites) {
  Start({"q5.write_delay_ms=3000"});
  Link link = Open();
  auto outstanding =
      link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse);
  auto held = link[0x1F1F]->WriteValueWithResultAsync({2}, GattWriteOption::WriteWithResponse);
  auto command =
      link[0x331F]->WriteValueWithResultAsync({3}, GattWriteOption::WriteWithoutResponse);
  EXPECT_EQ(Written(command), GattCommunicationStatus::Success);
  bus_.WaitHeld(2);  // the connect (its default 20 ms), then the first write, in the sim's hands
  bus_.KillSim();
  for (auto* w : {&outstanding, &held}) {
    try {
      EXPECT_NE(Written(*w, 5s), GattCommunicationStatus::Success);
    } catch (const pandrel::ble::PlatformError&) {
    }
  }
  link.device->Close();
  ExpectReconnectWorks(bus_, this, [this] { return Open(); });
}

TEST_F(BluezTest, SimKilledDuringANotificationFlood) {
  Start();
  Link link = Open();
  Values rxtx;
  Subscribe(link[0x1F1F], rxtx);
  bus_.Flood(kQ5Text, 0x1F1F, 1000000, 20, 0);
  ASSERT_TRUE(rxtx.WaitFor(1000));
  bus_.KillSim();
  link.device->Close();
  // What was on its way may still come in, before the new link's echo; then nothing more.
  ExpectReconnectWorks(bus_, this, [this] { return Open(); });
  const size_t stopped = rxtx.Size();
  auto values = rxtx.Get();
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i][0] | values[i][1] << 8 | values[i][2] << 16,
              static_cast<int>(i));  // in order, none lost
  }
  ExpectReconnectWorks(bus_, this, [this] { return Open(); });
  EXPECT_EQ(rxtx.Size(), stopped);
}

TEST_F(BluezTest, BusGoneAltogether) {
  Start();
  Link link = Open();
  bus_.StopBus();
  try {
    EXPECT_NE(
        Written(link[0x1F1F]->WriteValueWithResultAsync({1}, GattWriteOption::WriteWithResponse),
                5s),
        GattCommunicationStatus::Success);
  } catch (const pandrel::ble::PlatformError&) {
  }
  EXPECT_THROW(Await(platform_->CreateAdvertisementWatcher()->Start()),
               pandrel::ble::PlatformError);
  link.device->Close();
}

}  // namespace

// ---- a BlueZ-speaking service that is not ours: python-dbusmock's bluez5 template ----

TEST(BluezDbusmockTest, ScanLookupAndAnUnresolvedConnectEndCleanly) {
  pandrel::testing::SimBus bus;
  bus.StartService({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"});
  bus.CallBluez("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "pandrel"));
  auto options = BluezTest::Fast();
  auto platform = pandrel::ble::bluez::CreatePlatform(options);
  auto watcher = platform->CreateAdvertisementWatcher();
  Advertisements seen;
  watcher->AddReceivedHandler(seen.Handler());
  Await(watcher->Start());
  bus.CallBluez("/", "org.bluez.Mock", "AddDevice",
                g_variant_new("(sss)", "hci0", kQ5Text, "QL_Q5-3A7C"));
  ASSERT_TRUE(seen.WaitFor(1, 2s));
  {
    const auto first = seen.Get()[0];
    EXPECT_EQ(first.localName, "QL_Q5-3A7C");
    EXPECT_EQ(first.bluetoothAddress, kQ5);
    EXPECT_EQ(first.rawSignalStrengthInDBm, -79);
  }
  watcher->Stop();
  auto device = Await(platform->FromBluetoothAddressAsync(kQ5));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Name(), "QL_Q5-3A7C");
  // The template connects but never resolves services: an error, not a hang.
  EXPECT_THROW(Await(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached)),
               pandrel::ble::PlatformError);
  device->Close();
}
