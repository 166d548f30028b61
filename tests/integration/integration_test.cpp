// QuorloBle + the BlueZ implementation + the simulated Q5 on a private bus, through the test host:
// what the JavaScript application sees, including the sim dying under it.
#include <gtest/gtest.h>

#include "tests/ble/bluez/sim_fixture.h"
#include "tests/integration/module_harness.h"

namespace pandrel::integration {
namespace {

constexpr const char* kQ5Id = "C47C8D6A3A7C";
constexpr const char* kQ5Name = "QL_Q5-3A7C";
constexpr const char* kQ5Address = "C4:7C:8D:6A:3A:7C";
constexpr const char* kQ5Path = "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C";

using Clock = std::chrono::steady_clock;

using testing::Fast;

class IntegrationTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> sets = {}, pandrel::ble::bluez::Options options = Fast()) {
    bus.StartSim("", sets);
    module = std::make_unique<ModuleHarness>(options);
  }
  std::string Connected() { return bus.Property(kQ5Path, "org.bluez.Device1", "Connected"); }
  void TearDown() override { module.reset(); }

  void ScanForQ5() {
    module->Null("startScan");
    EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
    module->Null("stopScan");
  }

  // The link works: a write of each kind is echoed on "rxtx", once. A third write's echo comes
  // after any second echo of the first two would.
  void ExpectEcho(uint8_t tag) {
    SCOPED_TRACE(int{tag});
    const size_t before = module->Notified("rxtx").size();
    EXPECT_TRUE(module->WriteRxTx({tag, 1}, true));
    EXPECT_TRUE(module->WriteRxTx({tag, 2}, false));
    EXPECT_TRUE(module->WriteRxTx({tag, 3}, true));
    ASSERT_TRUE(module->WaitForNotified("rxtx", before + 3));
    auto values = module->Notified("rxtx");
    EXPECT_EQ(
        std::vector<Bytes>(values.begin() + static_cast<std::ptrdiff_t>(before), values.end()),
        (std::vector<Bytes>{{tag, 1}, {tag, 2}, {tag, 3}}));
  }

  // The bus first, so that the platform finds DBUS_SYSTEM_BUS_ADDRESS; the module goes first.
  testing::SimBus bus;
  std::unique_ptr<ModuleHarness> module;
};

TEST_F(IntegrationTest, ScanReportsTheQ5WithNameAndRssiAndNotTheOtherDevice) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 5));
  module->Null("stopScan");
  for (const auto& payload : module->Payloads("onScanResult")) {
    const auto& object = payload.AsObject();
    EXPECT_EQ(object.at("id").AsString(), kQ5Id);
    EXPECT_EQ(object.at("name").AsString(), kQ5Name);
    const int64_t rssi = object.at("rssi").AsInt64();
    EXPECT_GE(rssi, -64);
    EXPECT_LE(rssi, -52);
  }
}

TEST_F(IntegrationTest, ConnectByScannedIdBindsAllChannelsAndTalksOnEach) {
  Start({"q5.battery_interval_ms=50"});
  ScanForQ5();
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(module->Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, kQ5Id, kQ5Name)}));

  ExpectEcho(7);
  EXPECT_TRUE(module->WriteOta(Bytes(100, 0xAB)));
  EXPECT_TRUE(module->WriteOta(Bytes(200, 0xCD)));
  ASSERT_TRUE(module->WaitForNotified("ota", 2));
  EXPECT_EQ(module->Notified("ota"), (std::vector<Bytes>{{100, 0, 0, 0}, {44, 1, 0, 0}}));

  // The sim's device has both 0x2A19 and Battery1, as Debian's bluetoothd shows it: each level
  // once.
  ASSERT_TRUE(module->WaitForNotified("battery", 4));
  auto levels = module->Notified("battery");
  for (size_t i = 1; i < levels.size(); ++i) {
    ASSERT_EQ(levels[i].size(), 1u);
    EXPECT_EQ(levels[i][0] + 1, levels[i - 1][0]);
  }

  module->Null("disconnect");
  EXPECT_EQ(module->Payloads("onConnectionState").back(),
            JSValue(ConnectionState(false, kQ5Id, kQ5Name)));
  EXPECT_FALSE(module->WriteRxTx({1}, true));
  EXPECT_FALSE(module->WriteOta({1}));
}

// Ids never scanned: read as hexadecimal addresses; the event carries the text as typed and the
// name BlueZ has for the device.
TEST_F(IntegrationTest, ConnectByTypedAddress) {
  for (const char* id : {"c47c8d6a3a7c", "0xC47C8D6A3A7C"}) {
    SCOPED_TRACE(id);
    Start({"q5.known=true"});
    ASSERT_TRUE(module->Connect(id));
    EXPECT_EQ(module->Payloads("onConnectionState"),
              (std::vector<JSValue>{ConnectionState(true, id, kQ5Name)}));
    ExpectEcho(1);
    module.reset();
    bus.StopSim();
  }
}

TEST_F(IntegrationTest, ReconnectDeliversEveryValueOnce) {
  Start({"q5.known=true"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(1);
  module->Null("disconnect");
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(2);
  // Connect over an open connection replaces it.
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(3);
}

TEST_F(IntegrationTest, DeviceWithoutRxTxResolvesFalseAndStillNotifiesOtaAndBattery) {
  Start({"q5.known=true", "q5.missing=1F1F", "q5.battery_interval_ms=50"});
  EXPECT_FALSE(module->Connect(kQ5Id));
  EXPECT_EQ(module->Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(false, kQ5Id, kQ5Name)}));
  EXPECT_FALSE(module->WriteRxTx({1}, true));
  EXPECT_TRUE(module->WriteOta(Bytes(8, 0)));
  EXPECT_TRUE(module->WaitForNotified("ota", 1));
  EXPECT_TRUE(module->WaitForNotified("battery", 2));
}

// ---- the module thread never waits for BlueZ ----

TEST_F(IntegrationTest, ASlowScanStartHoldsUpNoOtherCall) {
  auto options = Fast();
  options.callTimeout = 10s;
  Start({"q5.known=true", "adapter.start_discovery_delay_ms=5000"}, options);
  ASSERT_TRUE(module->Connect(kQ5Id));
  ASSERT_NO_FATAL_FAILURE(ExpectASlowScanStartHoldsUpNoOtherCall(*module, kQ5Id));
}

TEST_F(IntegrationTest, ScanStartThatCannotStartRejectsWithTheReason) {
  Start({"adapter.powered=false"});
  auto settlement = module->host.CallAndWait("startScan");
  ASSERT_FALSE(settlement.resolved);
  EXPECT_EQ(settlement.value.AsObject().at("message").AsString(),
            "The Bluetooth adapter hci0 is powered off.");
}

TEST_F(IntegrationTest, StartScanThenStopScanLeavesDiscoveryOff) {
  Start({"adapter.start_discovery_delay_ms=300"});
  ExpectStartScanThenStopScanLeavesDiscoveryOff(*module, bus);
}

TEST_F(IntegrationTest, AScanEndedByTheAdapterGoingIsToldAndRunsAgainOnTheOneThatCameBack) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  bus.ReplugAdapter("hci1", 0);
  module->ExpectScanStopped("The Bluetooth adapter hci0 was removed.");
  module->StartScanAgain();
  // Discovery on the new adapter is ours: the scan runs there.
  EXPECT_TRUE(bus.WaitForProperty("/org/bluez/hci1", "org.bluez.Adapter1", "Discovering", "true"));
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  module->Null("stopScan");
  EXPECT_TRUE(module->Connect(kQ5Id));
}

// A replacing connect that bluetoothd answers "already connected" while the old link is still on
// its way down: the old link's Connected false arrives afterwards and must not end the new one.
TEST_F(IntegrationTest, ReplacingConnectSurvivesTheOldLinksLateGoing) {
  Start({"q5.known=true", "q5.disconnect_lag_ms=2500"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(1);
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(2);
  EXPECT_EQ(Connected(), "true");
}

// ---- a device BlueZ has not seen: found by a discovery of its own ----

TEST_F(IntegrationTest, ConnectByAddressWithoutAScan) {
  Start();
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(module->Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, kQ5Id, kQ5Name)}));
  ExpectEcho(1);
}

TEST_F(IntegrationTest, ConnectByAddressNobodyHasResolvesFalseAfterTheSearch) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  const auto started = Clock::now();
  EXPECT_FALSE(module->Connect("0A0B0C0D0E0F"));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(module->Payloads("onConnectionState").empty());
  // The scan that JavaScript started goes on.
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  module->Null("stopScan");
}

// ---- links end with their owner ----

// ---- the link drops by itself; a write the device refuses ----

TEST_F(IntegrationTest, ALinkTheDeviceDropsIsReportedOnceAsLinkLostAndReconnectWorks) {
  Start({"q5.known=true"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  module->host.ClearEvents();
  bus.DropLink(kQ5Address);
  ASSERT_TRUE(module->host.WaitForEvents("onLinkLost", 1, 10s));
  EXPECT_EQ(module->Payloads("onLinkLost"), (std::vector<JSValue>{JSValueObject{{"id", kQ5Id}}}));
  EXPECT_TRUE(module->host.EventsNamed("onConnectionState").empty());
  EXPECT_FALSE(module->WriteRxTx({1}, true));  // nothing is bound any more
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(1);
  module->Null("disconnect");
  EXPECT_TRUE(bus.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
  EXPECT_EQ(module->host.EventsNamed("onLinkLost").size(), 1u);  // a disconnect is no loss
}

TEST_F(IntegrationTest, TheDevicesOwnDropAfterEachConnectIsReported) {
  // Long enough for the connect to be reported first, on a loaded machine too.
  Start({"q5.known=true", "q5.drop_after_ms=4000"});
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(module->Connect(kQ5Id));
    ASSERT_TRUE(module->host.WaitForEvents("onLinkLost", round, 20s));
  }
}

TEST_F(IntegrationTest, AWriteTheDeviceRefusesIsReportedWithBluezsMessageAndTheLinkStays) {
  Start({"q5.known=true",
         "q5.write_error_331F=org.bluez.Error.Failed:Operation failed with ATT error: 0x80"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_FALSE(module->WriteOta({1, 2}));
  EXPECT_EQ(module->Payloads("onWriteError"),
            (std::vector<JSValue>{JSValueObject{
                {"channel", "ota"}, {"message", "Operation failed with ATT error: 0x80"}}}));
  ExpectEcho(1);
  EXPECT_TRUE(module->host.EventsNamed("onLinkLost").empty());
}

TEST_F(IntegrationTest, ReleasingTheModuleWhileConnectedDisconnects) {
  Start({"q5.known=true"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(Connected(), "true");
  module->host.Release();  // a React instance reload: the platform stays
  EXPECT_TRUE(bus.WaitForProperty(kQ5Path, "org.bluez.Device1", "Connected", "false"));
}

TEST_F(IntegrationTest, ExitWhileConnectedDisconnectsInTime) {
  Start({"q5.known=true"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  const auto started = Clock::now();
  module.reset();  // the module, then the platform, as on the way out of the process
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(Connected(), "false");
}

// ---- the sim dies: every promise settles, the next connect works ----

TEST_F(IntegrationTest, SimKilledDuringConnect) {
  Start({"q5.known=true", "q5.connect_delay_ms=3000"});
  auto connect = module->host.Invoke("connect", JSValueArray{kQ5Id});
  bus.WaitHeld(1);  // the Connect is in the sim's hands
  bus.KillSim();
  EXPECT_FALSE(ModuleHarness::BooleanOf("connect", connect));
  EXPECT_TRUE(module->Payloads("onConnectionState").empty());

  bus.StartSim("", {"q5.known=true"});
  EXPECT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(1);
}

TEST_F(IntegrationTest, SimKilledDuringWrites) {
  Start({"q5.known=true", "q5.write_delay_ms=3000"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  std::vector<react::testing::Call> writes;
  for (uint8_t i = 0; i < 3; ++i)
    writes.push_back(module->WriteRxTxCall({i}, true));  // one on the link, two held
  writes.push_back(module->WriteRxTxCall({9}, false));
  bus.WaitHeld(2);  // the connect (its default 20 ms), then the first write, in the sim's hands
  bus.KillSim();
  for (auto& write : writes) EXPECT_FALSE(ModuleHarness::BooleanOf("writeRxTx", write));
  EXPECT_FALSE(
      module->WriteRxTx({1}, true));  // the characteristic is still bound; its device is gone
  EXPECT_FALSE(module->WriteOta({1}));

  bus.StartSim("", {"q5.known=true"});
  EXPECT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(1);
}

TEST_F(IntegrationTest, SimKilledDuringANotificationFlood) {
  Start({"q5.known=true"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  bus.Flood(kQ5Address, 0x1F1F, 200000, 20, 0);
  ASSERT_TRUE(module->WaitForNotified("rxtx", 100));
  auto write = module->WriteRxTxCall({1}, true);
  bus.KillSim();
  ModuleHarness::BooleanOf("writeRxTx", write);  // either way, as long as it settles

  // What was on its way may still come in, before the new link's echoes: those come last.
  bus.StartSim("", {"q5.known=true"});
  EXPECT_TRUE(module->Connect(kQ5Id));
  EXPECT_TRUE(module->WriteRxTx({1, 1}, true));
  ASSERT_TRUE(module->host.WaitUntil([](const std::vector<react::testing::Event>& events) {
    return !events.empty() && events.back().name == "onNotify" &&
           events.back().payload.AsObject().at("base64").AsString() ==
               pandrel::support::Base64Encode(Bytes{1, 1});
  }));
  auto values = module->Notified("rxtx");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), (Bytes{1, 1}));
  values.pop_back();
  EXPECT_GE(values.size(), 100u);
  // Numbered values, in order, none twice.
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_GE(values[i].size(), 4u);
    const uint32_t n =
        values[i][0] | values[i][1] << 8 | values[i][2] << 16 | uint32_t(values[i][3]) << 24;
    ASSERT_EQ(n, i);
  }
}

}  // namespace
}  // namespace pandrel::integration
