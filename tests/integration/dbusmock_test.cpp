// QuorloBle + the BlueZ implementation against a BlueZ imitation that is not ours:
// python-dbusmock's bluez5 template with a Q5 added to it (bluez5_mock.py), driven as JavaScript
// drives the module. Any GLib-CRITICAL or warning ends a test here.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/ble/bluez/sim_fixture.h"
#include "tests/integration/module_harness.h"

namespace pandrel::integration {
namespace {

constexpr const char* kQ5Id = "C47C8D6A3A7C";
constexpr const char* kQ5Address = "C4:7C:8D:6A:3A:7C";
constexpr const char* kNobody = "010203040506";
constexpr const char* kSecondQ5 = "112233445566";

using Clock = std::chrono::steady_clock;

std::string DevicePath(const std::string& adapter) {
  return "/org/bluez/" + adapter + "/dev_C4_7C_8D_6A_3A_7C";
}

class DbusmockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wasFatal_ = g_log_set_always_fatal(
        static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }
  void TearDown() override {
    module.reset();
    g_log_set_always_fatal(wasFatal_);
  }

  void Start(std::vector<std::string> args = {},
             ble::bluez::Options options =
                 testing::Fast(10s)) {  // dbusmock answers more slowly than the sim
    args.insert(args.begin(), {"/usr/bin/python3", PANDREL_BLUEZ5_MOCK});
    bus.StartService(args);
    module = std::make_unique<ModuleHarness>(options);
  }

  // A method of the imitation, answered synchronously; "" when it fails, else the reply as text.
  std::string Mock(const std::string& path, const char* interface, const char* method,
                   GVariant* params) {
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus.Address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return "";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.bluez", path.c_str(), interface,
                                                  method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  30000, nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      return "";
    }
    gchar* text = g_variant_print(reply, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(reply);
    return result;
  }
  // Returns once every delayed answer of the imitation has been given.
  void Settled() { Mock("/", "org.bluez.Mock", "Settled", nullptr); }
  // Returns once a delayed answer is on its way: the slow call is in flight.
  void Delaying() { Mock("/", "org.bluez.Mock", "Delaying", nullptr); }
  bool Discovering(const char* value, const std::string& adapter = "hci0") {
    return bus.WaitForProperty("/org/bluez/" + adapter, "org.bluez.Adapter1", "Discovering", value);
  }
  std::string Disconnects() {
    return Mock("/", "org.bluez.Mock", "Disconnects", g_variant_new("(s)", kQ5Address));
  }
  std::string Connected(const std::string& adapter = "hci0") {
    return bus.Property(DevicePath(adapter), "org.bluez.Device1", "Connected");
  }

  // Every onScanResult so far is the Q5's, with a real reading (or `besides`'s).
  void ExpectOnlyTheQ5Scanned(const std::string& besides = "") {
    for (const auto& payload : module->Payloads("onScanResult")) {
      const auto& object = payload.AsObject();
      if (object.at("id").AsString() == besides) continue;
      EXPECT_EQ(object.at("id").AsString(), kQ5Id);
      EXPECT_EQ(object.at("name").AsString(), "QL_Q5-3A7C");
      EXPECT_EQ(object.at("rssi").AsInt64(), -58);
    }
  }
  // The link works: a write is echoed on "rxtx".
  void ExpectEcho(uint8_t tag) {
    const size_t before = module->Notified("rxtx").size();
    EXPECT_TRUE(module->WriteRxTx({tag}, true));
    ASSERT_TRUE(module->WaitForNotified("rxtx", before + 1));
    EXPECT_EQ(module->Notified("rxtx").back(), Bytes{tag});
  }

  testing::SimBus bus;
  std::unique_ptr<ModuleHarness> module;

 private:
  GLogLevelFlags wasFatal_{};
};

// ---- properties of another type than BlueZ's: absent, said once, never a crash or a wrong device
// ----

struct WrongType {
  const char* property;  // IFACE.PROP, sent as an int32
  bool scanned;          // the Q5 still shows in a scan
  bool connects;         // connect by its id resolves true
  bool said = true;      // the layer read it, so stderr names it
};

void PrintTo(const WrongType& c, std::ostream* os) { *os << c.property; }

class DbusmockTypeTest : public DbusmockTest, public ::testing::WithParamInterface<WrongType> {};

TEST_P(DbusmockTypeTest, IsAbsentAndNeverCrashesOrAnswersForAnotherDevice) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStderr();
  Start({"--wrong", std::string("org.bluez.") + c.property + "=5"});
  module->Null("startScan");
  EXPECT_EQ(module->host.WaitForEvents("onScanResult", 1, c.scanned ? 5s : 1s), c.scanned);
  module->Null("stopScan");
  ExpectOnlyTheQ5Scanned();
  EXPECT_FALSE(module->Connect(kNobody));
  EXPECT_EQ(module->Connect(kQ5Id), c.connects);
  if (c.connects) ExpectEcho(9);
  module.reset();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  const std::string property =
      std::string(c.property).substr(std::string(c.property).rfind('.') + 1);
  EXPECT_EQ(errors.find(property) != std::string::npos, c.said) << errors;
}

INSTANTIATE_TEST_SUITE_P(Dbusmock, DbusmockTypeTest,
                         ::testing::Values(WrongType{"Device1.Adapter", false, false},
                                           WrongType{"Device1.Address", false, false},
                                           WrongType{"Device1.RSSI", false, true},
                                           WrongType{"Device1.Name", false, true},
                                           WrongType{"GattService1.Device", true, false},
                                           WrongType{"GattService1.UUID", true, true},
                                           WrongType{"GattCharacteristic1.Service", true, false},
                                           WrongType{"GattCharacteristic1.UUID", true, false},
                                           WrongType{"GattCharacteristic1.Value", true, true,
                                                     false}),
                         [](const auto& info) {
                           std::string name = info.param.property;
                           name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                           return name;
                         });

// The same, changed at run time through dbusmock's UpdateProperties and EmitSignal while the Q5 is
// scanned and then connected.
TEST_F(DbusmockTest, ChangesOfAnotherTypeAtRunTimeAreAbsent) {
  const std::string device = DevicePath("hci0");
  const std::string rxtx = device + "/service0010/char0011";
  ::testing::internal::CaptureStderr();
  Start({"--known"});
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  for (const char* change : {"{'RSSI': <int32 0>}", "{'RSSI': <'strong'>}", "{'Name': <5>}"}) {
    Mock(device, "org.freedesktop.DBus.Mock", "UpdateProperties",
         g_variant_new_parsed(("('org.bluez.Device1', " + std::string(change) + ")").c_str()));
  }
  Mock("/", "org.freedesktop.DBus.Mock", "EmitSignal",
       g_variant_new_parsed("('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'os', "
                            "[<objectpath '/x'>, <'y'>])"));
  Mock(device, "org.freedesktop.DBus.Mock", "EmitSignal",
       g_variant_new_parsed("('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{ss}as', "
                            "[<'org.bluez.Device1'>, <{'RSSI': '0'}>, <@as []>])"));
  Mock(
      "/", "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new_parsed(
          "('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sv}', "
          "[<objectpath '/org/bluez/hci0/dev_01_02_03_04_05_06'>, <{'org.bluez.Device1': <1>}>])"));
  Mock("/", "org.freedesktop.DBus.Mock", "EmitSignal",
       g_variant_new_parsed("('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'os', "
                            "[<objectpath '/org/bluez/hci0'>, <'org.bluez.Adapter1'>])"));
  // A second Q5 last: its scan result comes after whatever the changes above caused.
  Mock("/", "org.bluez.Mock", "AddDevice",
       g_variant_new("(sss)", "hci0", "11:22:33:44:55:66", "QL_Q5-5566"));
  EXPECT_TRUE(module->host.WaitUntil([](const std::vector<react::testing::Event>& events) {
    for (const auto& e : events)
      if (e.name == "onScanResult" && e.payload.AsObject().at("id").AsString() == kSecondQ5)
        return true;
    return false;
  }));
  // bluetoothd invalidates what it no longer has (RSSI once a device is no longer seen)
  Mock(device, "org.freedesktop.DBus.Mock", "EmitSignal",
       g_variant_new_parsed("('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
                            "[<'org.bluez.Device1'>, <@a{sv} {}>, <['RSSI', 'Name']>])"));
  module->Null("stopScan");
  ExpectOnlyTheQ5Scanned(kSecondQ5);
  EXPECT_FALSE(module->Connect(kNobody));

  ASSERT_TRUE(module->Connect(kQ5Id));
  Mock(rxtx, "org.freedesktop.DBus.Mock", "UpdateProperties",
       g_variant_new_parsed("('org.bluez.GattCharacteristic1', {'Value': <int32 7>})"));
  Mock(rxtx, "org.freedesktop.DBus.Mock", "UpdateProperties",
       g_variant_new_parsed("('org.bluez.GattCharacteristic1', {'Value': <@aay [[1]]>})"));
  Mock(device, "org.freedesktop.DBus.Mock", "UpdateProperties",
       g_variant_new_parsed("('org.bluez.Device1', {'ServicesResolved': <'yes'>})"));
  // The echo comes after the changes above: it is the only value notified.
  ExpectEcho(1);
  EXPECT_EQ(module->Notified("rxtx"), (std::vector<Bytes>{{1}}));
  // An address of another type: no device answers for an address nobody has.
  Mock(device, "org.freedesktop.DBus.Mock", "UpdateProperties",
       g_variant_new_parsed("('org.bluez.Device1', {'Address': <uint64 5>})"));
  EXPECT_FALSE(module->Connect(kNobody));
  module.reset();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("WARNING"), std::string::npos) << errors;
  EXPECT_EQ(Connected(), "false");
}

// ---- the module thread never waits for BlueZ ----

TEST_F(DbusmockTest, ASlowStartDiscoveryHoldsUpNoOtherCall) {
  Start({"--known", "--discovery-delay-ms", "5000"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ASSERT_NO_FATAL_FAILURE(ExpectASlowScanStartHoldsUpNoOtherCall(*module, kQ5Id));
  ExpectEcho(2);
}

TEST_F(DbusmockTest, ReleasingTheModuleDuringASlowScanStartLeavesDiscoveryOff) {
  Start({"--discovery-delay-ms", "2000"});
  auto scan = module->host.Invoke("startScan");
  Delaying();
  const auto started = Clock::now();
  module.reset();
  EXPECT_LT(Clock::now() - started, 1s);
  Settled();
  EXPECT_TRUE(Discovering("false"));
}

TEST_F(DbusmockTest, StartScanThenStopScanLeavesDiscoveryOff) {
  Start({"--discovery-delay-ms", "300"});
  ExpectStartScanThenStopScanLeavesDiscoveryOff(*module, bus);
}

TEST_F(DbusmockTest, ScanStartThatCannotStartRejectsWithTheReason) {
  Start();
  Mock("/", "org.bluez.Mock", "SetPowered", g_variant_new("(sb)", "hci0", FALSE));
  auto settlement = module->host.CallAndWait("startScan");
  ASSERT_FALSE(settlement.resolved);
  EXPECT_FALSE(settlement.value.AsObject().at("message").AsString().empty());
}

// ---- adapters come and go ----

struct Replug {
  const char*
      remove;  // RemoveAdapter leaves the adapter's devices behind, as a crashing bluetoothd can
  const char* name;  // the adapter that comes back
};

void PrintTo(const Replug& c, std::ostream* os) { *os << c.remove << " then " << c.name; }

class DbusmockReplugTest : public DbusmockTest, public ::testing::WithParamInterface<Replug> {};

TEST_P(DbusmockReplugTest, AScanEndedByTheAdapterGoingIsToldAndRunsAgainOnTheOneThatCameBack) {
  const auto& c = GetParam();
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  Mock("/", "org.bluez.Mock", c.remove, g_variant_new("(s)", "hci0"));
  module->ExpectScanStopped("The Bluetooth adapter hci0 was removed.");
  Mock("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", c.name, "back"));
  module->StartScanAgain();
  // Discovery on the new adapter is ours (it is per client): the scan runs there.
  EXPECT_TRUE(Discovering("true", c.name));
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  module->Null("stopScan");
  ExpectOnlyTheQ5Scanned();
  EXPECT_TRUE(Discovering("false", c.name));
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(Connected(c.name), "true");
  ExpectEcho(3);
}

INSTANTIATE_TEST_SUITE_P(Dbusmock, DbusmockReplugTest,
                         ::testing::Values(Replug{"RemoveAdapterWithDevices", "hci0"},
                                           Replug{"RemoveAdapterWithDevices", "hci1"},
                                           Replug{"RemoveAdapter", "hci1"}),
                         [](const auto& info) {
                           return std::string(info.param.remove) + "_" + info.param.name;
                         });

TEST_F(DbusmockTest, AScanEndedByPowerOffIsToldAndRunsAgainAfterPowerOn) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  Mock("/", "org.bluez.Mock", "SetPowered", g_variant_new("(sb)", "hci0", FALSE));
  module->ExpectScanStopped("The Bluetooth adapter hci0 was powered off.");
  Mock("/", "org.bluez.Mock", "SetPowered", g_variant_new("(sb)", "hci0", TRUE));
  module->StartScanAgain();
  EXPECT_TRUE(Discovering("true"));
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  module->Null("stopScan");
}

TEST_F(DbusmockTest, AnAdapterGoneWithTheLinkFailsWritesAndConnectsAgainOnTheNextOne) {
  Start({"--known"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(7);
  Mock("/", "org.bluez.Mock", "RemoveAdapterWithDevices", g_variant_new("(s)", "hci0"));
  // Seen by the layer or not yet, the write fails: the imitation has no such object any more.
  EXPECT_FALSE(module->WriteRxTx({1}, true));
  Mock("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci1", "back"));
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(Connected("hci1"), "true");
  ExpectEcho(8);
}

TEST_F(DbusmockTest, AScanEndedByBluetoothdGoingIsToldAndRunsAgainWhenItComesBack) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  bus.KillSim();
  module->ExpectScanStopped("BlueZ left the system bus.");
  bus.StartService({"/usr/bin/python3", PANDREL_BLUEZ5_MOCK});
  module->StartScanAgain();
  EXPECT_TRUE(Discovering("true"));
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1, 10s));
  module->Null("stopScan");
  ExpectOnlyTheQ5Scanned();
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(9);
}

TEST_F(DbusmockTest, ADeviceLeftBehindByItsAdapterDoesNotConnect) {
  Start({"--known"});
  Mock("/", "org.bluez.Mock", "RemoveAdapter", g_variant_new("(s)", "hci0"));
  EXPECT_FALSE(module->Connect(kQ5Id));
  Mock("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci1", "back"));
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(Connected("hci1"), "true");
  EXPECT_EQ(Connected("hci0"), "false");
}

// ---- a slow Connect: nothing waits for it, and a link it makes after we gave up is ended ----

TEST_F(DbusmockTest, ADisconnectDuringASlowConnectLeavesNoLink) {
  Start({"--known", "--connect-delay-ms", "2000"});
  auto connect = module->host.Invoke("connect", JSValueArray{kQ5Id});
  Delaying();
  module->Null("disconnect");
  module->Null("setHighPriority", {true});
  EXPECT_FALSE(ModuleHarness::BooleanOf("connect", connect, 10s));
  // The link the slow Connect makes after all is ended.
  Settled();
  EXPECT_TRUE(bus.WaitForProperty(DevicePath("hci0"), "org.bluez.Device1", "Connected", "false"));
  EXPECT_FALSE(module->WriteRxTx({1}, true));
}

TEST_F(DbusmockTest, ReleasingTheModuleDuringASlowConnectLeavesNoLink) {
  Start({"--known", "--connect-delay-ms", "1000"});
  auto connect = module->host.Invoke("connect", JSValueArray{kQ5Id});
  Delaying();
  module.reset();
  Settled();
  EXPECT_TRUE(bus.WaitForProperty(DevicePath("hci0"), "org.bluez.Device1", "Connected", "false"));
}

// ---- open by address ----

TEST_F(DbusmockTest, ConnectByAddressWithoutAScanFindsTheDeviceByDiscovery) {
  Start();
  ASSERT_TRUE(module->Connect(kQ5Id));
  EXPECT_EQ(module->Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, kQ5Id, "QL_Q5-3A7C")}));
  ExpectEcho(4);
  EXPECT_TRUE(Discovering("false"));
}

TEST_F(DbusmockTest, ConnectByAnAddressNobodyHasResolvesFalseInTime) {
  Start();
  const auto started = Clock::now();
  EXPECT_FALSE(module->Connect(kNobody));
  EXPECT_LT(Clock::now() - started, 6s);
  EXPECT_TRUE(Discovering("false"));
}

TEST_F(DbusmockTest, AnAddressSearchLeavesAScanOfJavaScriptRunning) {
  Start();
  module->Null("startScan");
  ASSERT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  EXPECT_FALSE(module->Connect(kNobody));
  module->host.ClearEvents();
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  EXPECT_EQ(bus.Property("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering"), "true");
  module->Null("stopScan");
}

// The search's StartDiscovery answers only after the search gave up: discovery does not stay on.
TEST_F(DbusmockTest, AnAddressSearchThatOutlivesItsTimeLeavesDiscoveryOff) {
  Start({"--discovery-delay-ms", "4000"});
  EXPECT_FALSE(module->Connect(kNobody));
  Settled();
  EXPECT_TRUE(Discovering("false"));
}

// The search outlives the module (the module's connect holds the platform while it waits), but
// not its own time: discovery is off once that has passed.
TEST_F(DbusmockTest, ReleasingTheModuleDuringAnAddressSearchHoldsNothingUp) {
  Start();
  auto connect = module->host.Invoke("connect", JSValueArray{kNobody});
  EXPECT_TRUE(Discovering("true"));
  const auto started = Clock::now();
  module.reset();
  EXPECT_LT(Clock::now() - started, 1s);
  // Off once the search's own time (3 s) has passed, not before.
  EXPECT_TRUE(Discovering("false"));
  EXPECT_GE(Clock::now() - started, 2s);
}

TEST_F(DbusmockTest, ADeviceRemovedWhileConnectedFailsWritesAndIsFoundAgain) {
  Start({"--known"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(3);
  Mock("/org/bluez/hci0", "org.bluez.Adapter1", "RemoveDevice",
       g_variant_new("(o)", DevicePath("hci0").c_str()));
  EXPECT_FALSE(module->WriteRxTx({1}, true));
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(4);
}

// Another client (bluetoothctl, say) made the link before us: BlueZ answers our Connect
// AlreadyConnected, and the link is ours to use.
TEST_F(DbusmockTest, ALinkMadeByAnotherClientIsUsed) {
  Start({"--known"});
  Mock(DevicePath("hci0"), "org.bluez.Device1", "Connect", nullptr);
  Settled();  // the link is up and its services resolved
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(5);
}

TEST_F(DbusmockTest, ASlowScanStartStoppedAndStartedAgainScans) {
  Start({"--discovery-delay-ms", "1000"});
  auto first = module->host.Invoke("startScan");
  module->Null("stopScan");
  auto second = module->host.Invoke("startScan");
  auto settled = second->Wait(10s);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->resolved);
  EXPECT_TRUE(first->Wait(5s).has_value());
  EXPECT_TRUE(module->host.WaitForEvents("onScanResult", 1));
  EXPECT_EQ(bus.Property("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering"), "true");
  module->Null("stopScan");
}

// ---- links end with their owner ----

TEST_F(DbusmockTest, ReleasingTheModuleWhileConnectedDisconnects) {
  Start({"--known"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(5);
  module.reset();
  EXPECT_EQ(Connected(), "false");
  EXPECT_EQ(Disconnects(), "(1,)");
}

TEST_F(DbusmockTest, ADeviceThatDropsTheLinkFailsWritesAndConnectsAgain) {
  Start({"--known"});
  ASSERT_TRUE(module->Connect(kQ5Id));
  Mock(DevicePath("hci0"), "org.bluez.Device1", "Disconnect", nullptr);
  // Seen by the layer or not yet, the write fails: the imitation refuses it on a link that is down.
  EXPECT_FALSE(module->WriteRxTx({1}, true));
  ASSERT_TRUE(module->Connect(kQ5Id));
  ExpectEcho(6);
}

}  // namespace
}  // namespace pandrel::integration
