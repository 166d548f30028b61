// The BlueZ platform against the sim: adapters, scanning, opening by address, and discovery that
// follows the adapter and holds up nothing else.
#include "tests/ble/bluez/bluez_fixture.h"

namespace pandrel::testing::bluez {
namespace {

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

// A watcher's Stopped events.
class Stops : public Received<pandrel::ble::AdvertisementWatcherStoppedEventArgs> {
 public:
  std::function<void(const pandrel::ble::AdvertisementWatcherStoppedEventArgs&)> Handler() {
    return [add = Adder()](const pandrel::ble::AdvertisementWatcherStoppedEventArgs& a) { add(a); };
  }
};

// Stop right after Start, before BlueZ has answered: discovery ends up off, and the start still
// reports how it went.
TEST_F(BluezTest, StopRightAfterStartLeavesDiscoveryOff) {
  Start({"adapter.start_discovery_delay_ms=500"});
  auto watcher = platform_->CreateAdvertisementWatcher();
  Stops stops;
  watcher->AddStoppedHandler(stops.Handler());
  auto scan = watcher->Start();
  watcher->Stop();
  EXPECT_NO_THROW(Await(std::move(scan)));
  // The start went through, so its Stopped follows it.
  ASSERT_TRUE(stops.WaitFor(1));
  EXPECT_EQ(stops.Get().front().error, pandrel::ble::BluetoothError::Success);
  EXPECT_TRUE(bus_.WaitForProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering", "false"));
  // And a start again later works as ever.
  Sightings q5;
  watcher->AddReceivedHandler(q5.Handler());
  Await(watcher->Start());
  EXPECT_TRUE(q5.WaitForMore());
}

// The adapter goes and comes back under another name (a re-plugged dongle, bluetoothd restarted
// with a new adapter object), or is powered off and on: a running scan stops with an error naming
// the reason, as WinRT's watcher does; started again it runs, and a new one works.
struct AdapterCase {
  const char* name;
  std::function<void(pandrel::testing::SimBus&)> away;
  const char* message;  // what the Stopped says
};

// A scan running on the sim, with its sightings of the Q5 and its Stopped events.
class RunningScanTest : public BluezTest {
 protected:
  void StartScanning() {
    bus_.StartSim();
    platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
    watcher = platform_->CreateAdvertisementWatcher();
    watcher->AddReceivedHandler(q5.Handler());
    watcher->AddStoppedHandler(stops.Handler());
    Await(watcher->Start());
    ASSERT_TRUE(q5.WaitForMore());
  }

  Sightings q5;
  Stops stops;
  std::shared_ptr<pandrel::ble::BluetoothLEAdvertisementWatcher> watcher;
};

class BluezAdapterTest : public RunningScanTest,
                         public ::testing::WithParamInterface<AdapterCase> {};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BluezAdapterTest, ARunningScanStopsWithTheErrorAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartScanning());
  GetParam().away(bus_);
  ASSERT_TRUE(stops.WaitFor(1)) << "the scan ended silently";
  const auto stopped = stops.Get().front();
  EXPECT_NE(stopped.error, pandrel::ble::BluetoothError::Success);
  EXPECT_NE(stopped.message.find(GetParam().message), std::string::npos) << stopped.message;
  // The platform hears of the adapter's return a little after the sim has it back; until then a
  // start fails at once, so this waits on the platform's answers.
  for (int attempt = 0;; ++attempt) {
    try {
      Await(watcher->Start());
      break;
    } catch (const pandrel::ble::PlatformError& error) {
      ASSERT_LT(attempt, 10000) << error.what();
    }
  }
  EXPECT_TRUE(q5.WaitForMore());
  watcher->Stop();
  EXPECT_TRUE(stops.WaitFor(2));
  EXPECT_EQ(stops.Get().back().error, pandrel::ble::BluetoothError::Success);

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
        // Back at once. The sim ends discovery before it removes the adapter, so the reason comes
        // after Discovering false.
        AdapterCase{"ReplugSameName", [](auto& bus) { bus.ReplugAdapter("hci0", 0); },
                    "The Bluetooth adapter hci0 was removed."},
        AdapterCase{"ReplugOtherName", [](auto& bus) { bus.ReplugAdapter("hci1", 0); },
                    "The Bluetooth adapter hci0 was removed."},
        AdapterCase{"PowerOffOn",
                    [](auto& bus) {
                      bus.SetPowered(kAdapterPath, false);
                      bus.SetPowered(kAdapterPath, true);
                    },
                    "The Bluetooth adapter hci0 was powered off."},
        AdapterCase{"BluetoothdRestarted",
                    [](auto& bus) {
                      bus.KillSim();
                      bus.StartSim();
                    },
                    "BlueZ left the system bus."}),
    [](const auto& info) { return std::string(info.param.name); });

// Discovering false while the adapter stays powered is no end of the scan: here a quick off and on
// seen as one change (Powered true, Discovering false), as bluetoothd batches it. Discovery is
// begun again and the running scan goes on, with no Stopped and no new Start.
TEST_F(RunningScanTest, APowerCycleSeenAsOneChangeLeavesTheScanRunning) {
  ASSERT_NO_FATAL_FAILURE(StartScanning());
  bus_.PowerCycle();
  // The cycle ended the sim's discovery; it is on again once the platform has begun it anew.
  ASSERT_TRUE(bus_.WaitForProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering", "true"));
  EXPECT_TRUE(q5.WaitForMore());
  EXPECT_TRUE(stops.Get().empty());
  watcher->Stop();
  ASSERT_TRUE(stops.WaitFor(1));
  EXPECT_EQ(stops.Get().front().error, pandrel::ble::BluetoothError::Success);
}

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

}  // namespace
}  // namespace pandrel::testing::bluez
