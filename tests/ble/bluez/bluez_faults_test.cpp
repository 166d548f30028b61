// The BlueZ platform against the sim: released device objects end their links; the sim dying
// mid-operation; and python-dbusmock's bluez5 template as a BlueZ that is not ours.
#include "tests/ble/bluez/bluez_fixture.h"

namespace pandrel::testing::bluez {
namespace {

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
  auto [device, services] = StartHeldConnect("3000");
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

// ---- a BlueZ-speaking service that is not ours: python-dbusmock's bluez5 template ----

TEST(BluezDbusmockTest, ScanLookupAndAnUnresolvedConnectEndCleanly) {
  pandrel::testing::SimBus bus;
  bus.StartService({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"});
  bus.CallBluez("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "pandrel"));
  auto options = Fast();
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

}  // namespace
}  // namespace pandrel::testing::bluez
