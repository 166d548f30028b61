// The BlueZ platform against the sim: services and characteristics, notifications, writes,
// BlueZ errors as statuses, a dropped link, and releasing everything.
#include "tests/ble/bluez/bluez_fixture.h"

namespace pandrel::testing::bluez {
namespace {

// Each test starts the sim with settings that shape the Q5 or its faults, opens a link, then
// compares statuses and received values with what those settings should cause. The sim echoes
// writes to 0x1F1F as notifications and answers writes to 0x331F with a running byte count, so the
// received values also prove order and completeness. Subscribing therefore has to come before the
// writes whose echoes are checked. The parameterized delivery tests repeat the same checks for
// both ways a notification can arrive.
TEST_F(BluezTest, ServicesAndCharacteristicsComeInHandleOrder) {
  Start();
  Link link = Open();
  EXPECT_EQ(link.serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
  EXPECT_EQ(link[0x1F1F]->GetUuid().ToString(), "00001f1f-0000-1000-8000-00805f9b34fb");
}

// The list must not be taken the moment ServicesResolved turns true: here a service turns up 30 ms
// later, and the result still has to equal the complete one.
TEST_F(BluezTest, ServicesAnnouncedJustAfterServicesResolvedAreFound) {
  Start({"q5.late_service_ms=30"});
  Link link = Open();
  EXPECT_EQ(link.serviceOrder, (std::vector<uint16_t>{0x2A05, 0x1F1F, 0x331F, 0x2A19}));
}

// One missing characteristic shares its service with 0x331F, which must stay; nothing is listed in
// place of either missing one.
TEST_F(BluezTest, MissingCharacteristicsAreAbsent) {
  Start({"q5.missing=1F1F;2A19"});
  EXPECT_EQ(Open().serviceOrder, (std::vector<uint16_t>{0x2A05, 0x331F}));
}

// Looking the device up succeeds even so, because connecting and resolving belong to
// GetGattServicesAsync. The error has to come from there, within the time Await allows.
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

// The setting is an error name, a colon and a text. Only the text after the colon may reach
// what(), so the D-Bus error name must not be put in front of it.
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
    // True selects the notify socket and false the "Value" changes, matching the names given where
    // the suite is instantiated.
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
  // An empty value must arrive as a notification of its own. On a socket a read of zero bytes can
  // also mean the end of the stream, so this is the case a reader most easily gets wrong.
  EXPECT_EQ(
      Written(link[0x1F1F]->WriteValueWithResultAsync({}, GattWriteOption::WriteWithoutResponse)),
      GattCommunicationStatus::Success);
  ASSERT_TRUE(rxtx.WaitFor(2));
  EXPECT_EQ(rxtx.Get(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {}}));

  // The reply is the total so far as four little-endian bytes: 100 bytes give {100, 0, 0, 0}, and
  // 20 more give {120, 0, 0, 0}.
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
  // The sim lowers the level by one each interval, so 80 must be followed by 79. A level delivered
  // twice would break the step. The snapshot may hold more than the three waited for, and all of
  // them are checked.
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
  // None of the three is awaited before the next is issued. With answers delayed by 100 ms, the
  // second request is made while the first is unanswered, and the third, which needs no response,
  // must not overtake them.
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
  // `first` stays in scope after the close, so its characteristic objects and handler outlive the
  // link. The empty `before` at the end shows that the old subscription gets nothing from the new
  // link.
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
    // Every third write is a request (0, 3, 6, up to 39) and the others are commands. All 40 are
    // issued before any is awaited, so the platform itself has to keep the two kinds in call
    // order.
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

// Here the sim offers the level through Battery1, yet the link must still list 0x2A19 last and
// deliver one-byte levels from it. Writing to it is refused with a status, not an exception.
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
  // A single sim setting, passed to Start as it is.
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
    // The handler is registered first even here; the status compared is that of the descriptor
    // write.
    EXPECT_EQ(Subscribe(link[0x1F1F], values), c.status);
  } else {
    EXPECT_EQ(
        Written(link[0x1F1F]->WriteValueWithResultAsync({9}, GattWriteOption::WriteWithResponse)),
        c.status);
  }
}

// The error name alone doesn't decide the status. org.bluez.Error.Failed becomes Unreachable with
// "Not connected" but ProtocolError with an ATT error text, so the platform has to look at the
// message too. The last case sets no error at all: the link drops during the write.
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

// The counterpart of the status cases: a Failed error whose text matches no known status must
// throw with that text, so the caller doesn't lose the reason.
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
  // Without this wait the next writes could still go out on the live link and succeed.
  EXPECT_TRUE(bus_.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
  // Either a status other than Success or a PlatformError will do, since how the failure shows may
  // depend on when the platform learns of the drop. Both write options are tried.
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
  // Still only the echo of the first write: neither the failed writes nor the second link's echo
  // reached the old handler.
  EXPECT_EQ(rxtx.Size(), 1u);
}

// The connect is held for 30 s, so finishing within 10 s shows that the release doesn't wait for
// the answer. The pending operation outlives device and platform, and must end with an error
// rather than stay open forever.
TEST_F(BluezTest, ReleasingEverythingMidConnectEndsThePendingOperation) {
  auto [device, services] = StartHeldConnect("30000");
  device.reset();
  const auto started = std::chrono::steady_clock::now();
  platform_.reset();  // the platform's thread ends here, long before the Connect is answered
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THROW(Await(services, 1s), pandrel::ble::PlatformError);
}

// Linux keeps one directory per thread of the process in /proc/self/task; is_directory() adds 1
// for each.
size_t ThreadCount() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    n += entry.is_directory();
  return n;
}

TEST_F(BluezTest, ReleasingEverythingEndsThePlatformThread) {
  Start({"q5.write_delay_ms=50"});
  // Everything that could keep the thread alive is in use at the end: a scan that was never
  // stopped, three subscriptions and two unanswered writes. The link and watcher objects are
  // locals, so they go only after platform_.reset().
  auto session = [this] {
    platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
    Link link = Open();
    Values values;
    auto watcher = platform_->CreateAdvertisementWatcher();
    watcher->AddReceivedHandler([](const pandrel::ble::AdvertisementReceivedEventArgs&) {});
    Await(watcher->Start());
    // One recorder serves all three characteristics, because the values themselves are never
    // looked at.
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
  // At most the baseline, not equal to it: what matters is that the second session left no
  // additional thread behind.
  EXPECT_LE(ThreadCount(), baseline);
}

}  // namespace
}  // namespace pandrel::testing::bluez
