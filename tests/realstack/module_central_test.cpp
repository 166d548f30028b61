// QuorloBle + the BlueZ implementation as the central on hci0 against pandrel-sim-peripheral on
// hci1, on the real kernel stack and bluetoothd (run inside the guest by run-in-guest.sh). The
// steps build on each other, so they are one test; each prints PASS, NOTE lines say what the
// real stack did.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "tests/integration/module_harness.h"
#include "tests/realstack/realstack_support.h"

namespace pandrel::integration {
namespace {

// Plays the application's side against a running peripheral process: it scans, connects, writes
// and disconnects through the module and compares the events and results that come back. Two
// helpers ask bluetoothd over the system bus instead, so a link can be checked, or ended from the
// far side, without the module's part in it. Each test has a fresh peripheral process and module,
// but bluetoothd and its adapters carry over from one to the next. Within a test, later steps rely
// on the link and the events that earlier ones left.
uint32_t Count(const Bytes& ack) {
  uint32_t n = 0;
  // The lowest byte comes first, so the walk starts at the last one: {0x2C, 0x01} gives 0x01, then
  // 0x01 << 8 | 0x2C = 300. An empty value gives 0.
  for (size_t i = ack.size(); i-- > 0;) n = n << 8 | ack[i];
  return n;
}

class RealStack : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Connect() {
    ASSERT_TRUE(ConnectWithRetries(module, peripheral.id)) << "connect failed four times";
  }

  void ExpectEcho(const Bytes& value, bool withResponse) {
    // Counted before the write, since the echo may arrive before the write call returns.
    const size_t before = module.Notified("rxtx").size();
    ASSERT_TRUE(module.WriteRxTx(value, withResponse));
    ASSERT_TRUE(module.WaitForNotified("rxtx", before + 1));
    EXPECT_EQ(module.Notified("rxtx").back(), value);
  }

  // Declared before the module and so destroyed after it: the module is torn down while the
  // peripheral still runs.
  PeripheralProcess peripheral;
  ModuleHarness module{RealStackOptions()};
};

// bluetoothd's Device1.Connected for an address on hci0, as text ("true"), "" when it has no such
// device.
std::string ConnectedAtBluez(const std::string& address) {
  std::string path = "/org/bluez/hci0/dev_" + address;
  // BlueZ writes the address in an object path with underscores, so "AA:BB" ends the path as
  // "dev_AA_BB".
  for (auto& c : path) c = c == ':' ? '_' : c;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return "";
  // Waits at most 5 s. No error is asked for: an unknown device, a timeout and a refused call all
  // come back as a null reply, and so as "".
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.bluez.Device1", "Connected"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return "";
  GVariant* value = nullptr;
  // Unpacks the variant within the reply and hands over a reference of its own, released below
  // apart from the reply's.
  g_variant_get(reply, "(v)", &value);
  std::string text =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) ? "true"
                                                                                          : "false";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The peripheral's adapter (hci1) ends its link to the central, as a device that drops it does:
// bluetoothd's Device1.Disconnect on the hci1 device object that is connected. False when none is.
bool DisconnectFromThePeripheralSide() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return false;
  // Lists bluetoothd's objects, each path with its interfaces and their properties, as the
  // central's address is not known here.
  GVariant* objects = g_dbus_connection_call_sync(
      bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::string connected;
  if (objects) {
    GVariantIter* iter = nullptr;
    g_variant_get(objects, "(a{oa{sa{sv}}})", &iter);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // The loop call releases the previous turn's interfaces itself, which is why the continue
    // below needs no unref. The path is only borrowed from the reply, so it is copied into the
    // string when it matches.
    while (connected.empty() && g_variant_iter_loop(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* device =
          g_variant_lookup_value(interfaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"));
      // Adapters, services and other objects that are not devices.
      if (!device) continue;
      gboolean up = FALSE;
      // The same bluetoothd also holds the central's view of the link, under hci0. Ending that one
      // would be the central's own disconnect, not a drop by the peripheral.
      if (std::string_view(path).starts_with("/org/bluez/hci1/dev_") &&
          g_variant_lookup(device, "Connected", "b", &up) && up)
        connected = path;
      g_variant_unref(device);
    }
    g_variant_iter_free(iter);
    g_variant_unref(objects);
  }
  // With no connected device the reply stays null and the result is false, as it is when the call
  // fails.
  GVariant* reply = connected.empty() ? nullptr
                                      : g_dbus_connection_call_sync(
                                            bus, "org.bluez", connected.c_str(),
                                            "org.bluez.Device1", "Disconnect", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// First, while bluetoothd has never seen the peripheral: a connect by its address alone finds it,
// and releasing the module ends the link, so the peripheral advertises again for the next scan.
TEST_F(RealStack, ConnectByAddressAloneAndTheLinkEndsWithTheModule) {
  ASSERT_TRUE(peripheral.Start(PANDREL_PERIPHERAL_PATH, {"--battery-interval-ms", "1500"}));
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x51}, true));
  std::printf("PASS connect by address with no scan before it\n");

  // Makes sure there is a link to lose, or the check after the release would prove nothing.
  EXPECT_EQ(ConnectedAtBluez(peripheral.address), "true");
  module.host.Release();  // as a React instance reload or the way out of the process does
  std::string connected = "true";
  const auto released = std::chrono::steady_clock::now();
  // Asks up to 50 times, 100 ms apart, and stops at the first answer other than "true". An empty
  // answer stops it too, but fails the check below, which wants the device known and not
  // connected.
  for (int i = 0; i < 50 && (connected = ConnectedAtBluez(peripheral.address)) == "true"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(connected, "false") << "the link outlived the module";
  std::printf(
      "PASS module released while connected: bluetoothd reports the link down after %.2f s\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count());

  // Release took the first module away, so a new one is loaded into the same host with the same
  // platform.
  module.host.Load<QuorloQ5::QuorloBle>(module.platform);
  // Being seen again is also the proof that the peripheral advertises, which it would not do while
  // still linked.
  ASSERT_TRUE(ScanFor(module, peripheral.id)) << "the peripheral was not seen again";
  std::printf("PASS the next module's scan sees the peripheral again\n");

  // Bluetooth switched off under a running scan: bluetoothd ends discovery, and the application is
  // told why.
  module.Null("startScan");
  ASSERT_TRUE(SetPowered("hci0", false));
  ASSERT_NO_FATAL_FAILURE(module.ExpectScanStopped("The Bluetooth adapter hci0 was powered off."));
  // The next test uses the same adapter and needs it on.
  ASSERT_TRUE(SetPowered("hci0", true));
  std::printf("PASS Bluetooth switched off under a scan: onScanStopped names it\n");
}

TEST_F(RealStack, Q5ThroughTheModule) {
  ASSERT_TRUE(peripheral.Start(PANDREL_PERIPHERAL_PATH, {"--battery-interval-ms", "1500"}));

  ASSERT_TRUE(ScanFor(module, peripheral.id)) << "no onScanResult for " << peripheral.id;
  // Goes through all the reports, not just the one that ended the scan.
  for (const auto& p : module.Payloads("onScanResult")) {
    const auto& object = p.AsObject();
    EXPECT_EQ(object.at("id").AsString(), peripheral.id);  // nothing else is a Q5
    EXPECT_EQ(object.at("name").AsString(), peripheral.name);
    EXPECT_GE(object.at("rssi").AsInt64(), -127);
    EXPECT_LE(object.at("rssi").AsInt64(), 127);
  }
  std::printf(
      "PASS scan: %s as %s, RSSI %lld, %zu reports\n", peripheral.name.c_str(),
      peripheral.id.c_str(),
      static_cast<long long>(module.Payloads("onScanResult")[0].AsObject().at("rssi").AsInt64()),
      module.Payloads("onScanResult").size());

  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(module.Payloads("onConnectionState").back(),
            JSValue(ConnectionState(true, peripheral.id, peripheral.name)));
  std::printf("PASS connect by id: \"rxtx\" bound, onConnectionState connected\n");

  ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x10, 0x20}, true));
  ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x30}, false));
  std::printf("PASS writes with and without response on \"rxtx\", each echoed\n");
  // Two pieces of different length, so the step between the acknowledgements shows which one was
  // added.
  EXPECT_TRUE(module.WriteOta(Bytes(100, 0)));
  EXPECT_TRUE(module.WriteOta(Bytes(50, 0)));
  ASSERT_TRUE(module.WaitForNotified("ota", 2));
  const auto acks = module.Notified("ota");
  // Each acknowledgement carries a running total. Only the difference is checked, 150 - 100 = 50
  // when the total starts at zero, so an earlier total would not matter.
  EXPECT_EQ(Count(acks[1]) - Count(acks[0]), 50u);
  std::printf("PASS \"ota\" acknowledges firmware data: %u, %u\n", Count(acks[0]), Count(acks[1]));
  // A level comes every 1.5 s as the peripheral was started, so 20 s leaves ample room for two.
  ASSERT_TRUE(module.WaitForNotified("battery", 2, 20s));
  const auto levels = module.Notified("battery");
  // Each level is one below the last, as 80 then 79; a repeated or skipped level fails.
  for (size_t i = 1; i < levels.size(); ++i)
    EXPECT_EQ(levels[i][0] + 1, levels[i - 1][0]) << "each level once";
  std::printf("PASS \"battery\" notifies a falling level, each once: %d, %d\n", levels[0][0],
              levels[1][0]);

  {
    // BlueZ refuses a second request while the first is on the link; the implementation holds it.
    const size_t before = module.Notified("rxtx").size();
    // Both writes are started before either result is awaited, so that they overlap.
    auto first = module.WriteRxTxCall({0x41}, true);
    auto second = module.WriteRxTxCall({0x42}, true);
    EXPECT_TRUE(ModuleHarness::BooleanOf("writeRxTx", first));
    EXPECT_TRUE(ModuleHarness::BooleanOf("writeRxTx", second));
    ASSERT_TRUE(module.WaitForNotified("rxtx", before + 2));
    // Leaves time for a surplus echo to turn up, which the exact comparison below would catch.
    std::this_thread::sleep_for(500ms);
    const auto values = module.Notified("rxtx");
    EXPECT_EQ(std::vector<Bytes>(values.begin() + static_cast<long>(before), values.end()),
              (std::vector<Bytes>{{0x41}, {0x42}}));
    std::printf("PASS two request writes in a row: both succeeded, echoed once each\n");
  }

  module.Null("disconnect");
  EXPECT_EQ(module.Payloads("onConnectionState").back(),
            JSValue(ConnectionState(false, peripheral.id, peripheral.name)));
  // Without a link a write gives false.
  EXPECT_FALSE(module.WriteRxTx({1}, true));
  std::printf("PASS disconnect\n");

  {
    // Empties the recorded events, so the echoes below can be compared with the sent values from
    // the first one on.
    module.host.ClearEvents();
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::vector<Bytes> sent;
    for (uint8_t i = 0; i < 10; ++i) {
      sent.push_back({0x60, i});
      // Even values ask for a response and odd ones do not, which mixes both kinds of write on one
      // link.
      EXPECT_TRUE(module.WriteRxTx(sent.back(), i % 2 == 0));
    }
    ASSERT_TRUE(module.WaitForNotified("rxtx", sent.size(), 20s));
    std::this_thread::sleep_for(1s);
    auto got = module.Notified("rxtx");
    // The order is noted before the sort loses it; it is printed but not required.
    const bool inOrder = got == sent;
    // The sent values rise from {0x60, 0} to {0x60, 9} and so are sorted already. Equal lists then
    // mean none lost, none doubled.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent) << "every value once";
    std::printf("PASS reconnect: every value arrived once%s\n", inOrder ? ", in order" : "");
    if (!inOrder) std::printf("NOTE reconnect: echoes came out of order (EATT bearers)\n");
  }

  {
    // Drops the connection event of the reconnect above, or the check that there is none would
    // fail.
    module.host.ClearEvents();
    ASSERT_TRUE(DisconnectFromThePeripheralSide()) << "the peripheral side has no link";
    ASSERT_TRUE(module.host.WaitForEvents("onLinkLost", 1, 30s));
    EXPECT_EQ(module.Payloads("onLinkLost"),
              (std::vector<JSValue>{JSValueObject{{"id", peripheral.id}}}));
    EXPECT_TRUE(module.host.EventsNamed("onConnectionState").empty());
    EXPECT_FALSE(module.WriteRxTx({1}, true));
    std::printf("PASS link dropped by the peripheral: onLinkLost, no onConnectionState\n");
    // After a lost link the application can connect again at once, without calling disconnect
    // first.
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x66}, true));
  }

  {
    std::vector<react::testing::Call> writes;
    // These five are each waited for, which shows the link working before the kill; the next five
    // are only started and may still be under way when it comes.
    for (uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(module.WriteRxTx({0x70, i}, true));
    for (uint8_t i = 5; i < 10; ++i) writes.push_back(module.WriteRxTxCall({0x70, i}, true));
    // The process gets no chance to close the link, so the central has to find out by itself.
    peripheral.Kill();
    const auto killed = std::chrono::steady_clock::now();
    int failed = 0;
    // Every call must settle within 60 s, but with either result: some may have got through before
    // the kill, so the failures are counted only for the printed line.
    for (auto& write : writes) failed += ModuleHarness::BooleanOf("writeRxTx", write, 60s) ? 0 : 1;
    // The loss may be noticed late, so writes are tried up to 20 times until one fails; the check
    // after the loop then wants another to fail too.
    for (int i = 0; i < 20 && module.WriteRxTx({0x71}, true); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(module.WriteRxTx({0x71}, true))
        << "writes kept succeeding after the peripheral was killed";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf(
        "PASS peripheral killed mid-write: every write settled within %.2f s, %d of the %zu in "
        "flight false\n",
        seconds, failed, writes.size());

    module.Null("disconnect");
    // Kill has waited for the old process, so the same object can start a new one; Start reads the
    // name, address and id afresh.
    ASSERT_TRUE(peripheral.Start(PANDREL_PERIPHERAL_PATH, {"--battery-interval-ms", "1500"}));
    // As a user would after the device restarted: scan for it, then connect.
    ASSERT_TRUE(ScanFor(module, peripheral.id)) << "the restarted peripheral was not seen";
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x77}, true));
    module.Null("disconnect");
    std::printf("PASS restarted peripheral: the next connect works\n");
  }
  std::printf("all real-stack module steps passed\n");
}

}  // namespace
}  // namespace pandrel::integration
