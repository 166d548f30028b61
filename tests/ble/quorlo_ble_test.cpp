// QuorloBle through the test host: JS values in, settlements, events and platform requests out.
#include <gtest/gtest.h>

#include <optional>

#include "tests/ble/ble_fixture.h"
#include "tests/platform/temp_dir.h"

namespace QuorloQ5::testing {
namespace {

using pandrel::ble::GattCommunicationStatus;
using Strings = std::vector<std::string>;

// The whole value a failed promise settles with. The tests compare it entire, so the code and the
// null userInfo are pinned along with the message.
JSValue Rejection(std::string message) {
  return JSValueObject{
      {"code", "EUNSPECIFIED"}, {"message", std::move(message)}, {"userInfo", nullptr}};
}

// Which methods there are is declared_methods_test's to say; here, their kind and order.
TEST(QuorloBleRegistration, EventsThenPromiseMethodsThenInit) {
  // Registration asks nothing of a platform, so the module is loaded with a null one and only the
  // recorded order of its members is checked.
  react::testing::TestHost host;
  host.Load<QuorloBle>(nullptr);
  EXPECT_TRUE(react::testing::IsEventsThenPromiseMethodsThenInit(host.Registered()))
      << ::testing::PrintToString(host.Registered());
}

// --- Scanning

using ScanTest = BleFixture;

TEST_F(ScanTest, OneWatcherOneHandlerStartedOnEveryCall) {
  // The first call makes the watcher and attaches the Stopped handler before it asks for a start;
  // the second finds all that in place and adds one "watcher start" to the log.
  EXPECT_TRUE(Resolved("startScan").IsNull());
  EXPECT_TRUE(Resolved("startScan").IsNull());
  EXPECT_EQ(fake->Log(), (Strings{"watcher create", "watcher on Stopped", "watcher mode Active",
                                  "watcher handler", "watcher start", "watcher start"}));
  Advertise("QL_Q5");
  EXPECT_EQ(host.EventsNamed("onScanResult").size(), 1u);  // one handler
}

TEST_F(ScanTest, StopScanResolvesNullAndIgnoresErrors) {
  EXPECT_TRUE(Resolved("stopScan").IsNull());
  // A stop with no scan before it asks nothing of the platform; making a watcher just to stop it
  // would show here as "watcher create".
  EXPECT_TRUE(fake->Log().empty());  // no watcher made
  Resolved("startScan");
  // From here each stop request throws. Both calls still reach the platform, and both keep the
  // same watcher, hence two stops against one create.
  fake->SetWatcher({.stop = "Radio gone."});
  EXPECT_TRUE(Resolved("stopScan").IsNull());
  EXPECT_TRUE(Resolved("stopScan").IsNull());
  EXPECT_EQ(fake->Count("watcher stop"), 2u);
  EXPECT_EQ(fake->Count("watcher create"), 1u);
}

TEST(ScanStart, FailuresRejectWithThePlatformMessageAndKeepWhatWasDone) {
  // What the next call does depends on whether a watcher was made. A failed create leaves nothing,
  // so the next call runs the whole sequence; after a failure in a later step the watcher is kept
  // and the next call asks only for a start.
  struct Row {
    pandrel::ble::fake::WatcherErrors failure;
    Strings firstCall;   // requests of the failing call
    Strings secondCall;  // requests of the next call, once the platform has recovered
  };
  const Row rows[] = {
      {{.create = "No radio.\r\n"},
       {"watcher create"},
       {"watcher create", "watcher on Stopped", "watcher mode Active", "watcher handler",
        "watcher start"}},
      {{.mode = "No radio.\r\n"},
       {"watcher create", "watcher on Stopped", "watcher mode Active"},
       {"watcher start"}},
      {{.handler = "No radio.\r\n"},
       {"watcher create", "watcher on Stopped", "watcher mode Active", "watcher handler"},
       {"watcher start"}},
      {{.start = "No radio.\r\n"},
       {"watcher create", "watcher on Stopped", "watcher mode Active", "watcher handler",
        "watcher start"},
       {"watcher start"}},
  };
  for (const Row& row : rows) {
    // A watcher kept by one row would change the requests of the next, so each row has its own
    // host, module and fake.
    react::testing::TestHost host;
    auto fake = std::make_shared<FakeBluetooth>();
    host.Load<QuorloBle>(fake);
    fake->SetWatcher(row.failure);
    const auto failed = host.CallAndWait("startScan");
    EXPECT_FALSE(failed.resolved);
    // The platform's text ends in a line break, as "No radio.\r\n"; the rejection carries it
    // trimmed to "No radio."
    EXPECT_EQ(failed.value, Rejection("No radio."));
    EXPECT_EQ(fake->Log(), row.firstCall);
    // An empty WatcherErrors lets each operation succeed again. Clearing the log as well leaves
    // only the second call's requests to compare.
    fake->SetWatcher({});
    fake->ClearLog();
    EXPECT_TRUE(host.CallAndWait("startScan").resolved);
    EXPECT_EQ(fake->Log(), row.secondCall);
    host.Release();
  }
}

TEST_F(ScanTest, NoPlatformRejects) {
  // The fixture's module already has a platform, so it is released and loaded again with a null
  // one. The call must reject with a message of its own, as there is no platform error to pass on.
  host.Release();
  host.Load<QuorloBle>(nullptr);
  EXPECT_EQ(Call("startScan").value, Rejection("No Bluetooth platform is available."));
}

TEST_F(ScanTest, AcceptsNamesByTheirFirstFiveBytes) {
  Resolved("startScan");
  // Two beginnings are accepted, "QL_Q5" and "QL-Q5", compared byte by byte and by case. What
  // follows does not matter, so "QL_Q5 Pro 2" passes; " QL_Q5" fails because its first five bytes
  // are " QL_Q", and "QL_Q" because it has only four.
  const std::pair<std::string, bool> names[] = {
      {"QL_Q5", true},  {"QL-Q5", true},  {"QL_Q5 Pro 2", true}, {"QL_Q", false}, {" QL_Q5", false},
      {"ql_q5", false}, {"QL.Q5", false}, {"", false},           {"Q5", false},   {"QL_Q6", false},
  };
  for (const auto& [name, accepted] : names) {
    host.ClearEvents();
    Advertise(name);
    EXPECT_EQ(host.EventsNamed("onScanResult").size(), accepted ? 1u : 0u) << '"' << name << '"';
  }
  host.ClearEvents();
  Advertise("QL_Q5 Pro 2", 0x00ABCDEF0123, -60);
  Advertise("QL_Q5 Pro 2", 0x00ABCDEF0123, -60);  // no de-duplication
  // The address becomes the id text, and the signal strength stays an integer with its sign.
  const JSValue expected =
      JSValueObject{{"id", "00ABCDEF0123"}, {"name", "QL_Q5 Pro 2"}, {"rssi", int64_t{-60}}};
  EXPECT_EQ(Payloads("onScanResult"), (std::vector<JSValue>{expected, expected}));
  EXPECT_EQ(host.EventsNamed("onScanResult")[0].emitter, "RCTDeviceEventEmitter");
}

TEST_F(ScanTest, IdTextHasAtLeastTwelveUpperCaseDigits) {
  Resolved("startScan");
  // Twelve digits are a minimum, not a width: 0xABCDEF is padded to 000000ABCDEF, while a 64-bit
  // value with sixteen digits keeps them all, so two long addresses cannot share an id.
  for (uint64_t address :
       {uint64_t{0}, uint64_t{0xABCDEF}, uint64_t{0xFFFFFFFFFFFF}, uint64_t{0x1234567890ABCDEF}})
    Advertise("QL-Q5", address, 0);
  std::vector<std::string> ids;
  for (const auto& p : Payloads("onScanResult")) ids.push_back(p.AsObject().at("id").AsString());
  EXPECT_EQ(ids, (Strings{"000000000000", "000000ABCDEF", "FFFFFFFFFFFF", "1234567890ABCDEF"}));
}

TEST_F(ScanTest, ScannedIdsStayUsableAfterStopAndRescan) {
  fake->SetDevice(Q5());
  Scan("QL_Q5 Desk");
  Resolved("stopScan");
  Advertise("QL_Q5 Other");  // not delivered: the watcher is stopped
  Resolved("startScan");
  Resolved("stopScan");
  EXPECT_TRUE(Connect(kQ5Id));
  EXPECT_EQ(fake->Count("open C0FFEE123456"), 1u);
  // The name is the one the scan saw, "QL_Q5 Desk", not the system's, so what a scan learned must
  // outlive both the stop and the restart.
  EXPECT_EQ(Payloads("onConnectionState").back(),
            JSValue(ConnectionState(true, kQ5Id, "QL_Q5 Desk")));
}

// A watcher stops asynchronously and refuses to start until its Stopped has arrived: a start right
// after a stop waits for it, and a stop overtakes a start still waiting.
TEST_F(ScanTest, AStartDuringAStopWaitsForTheStopped) {
  Resolved("startScan");
  fake->HoldCompletions();  // the Stopped among them
  // stopScan settles although the Stopped is still held: it waits for the request, not for the
  // watcher to come to rest.
  Resolved("stopScan");
  // Invoke returns without waiting for the settlement. Resolved would block here, since this start
  // cannot settle before the Stopped is released.
  auto start = host.Invoke("startScan");
  Resolved("setHighPriority", {false});  // a barrier: the module has had the start
  EXPECT_FALSE(start->IsSettled());
  // The one start counted is the first scan's. The second is not even tried while the stop is
  // under way, because the platform would refuse it.
  EXPECT_EQ(fake->Count("watcher start"), 1u);
  fake->ReleaseCompletions();
  const auto started = start->Wait();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->resolved) << started->value.AsString();
  Advertise("QL_Q5");
  EXPECT_EQ(host.EventsNamed("onScanResult").size(), 1u);

  // The second half repeats the held stop and the waiting start, then adds another stop, which
  // must call off the waiting start.
  fake->HoldCompletions();
  Resolved("stopScan");
  auto overtaken = host.Invoke("startScan");
  Resolved("stopScan");
  ASSERT_TRUE(overtaken->Wait());
  // The overtaken start resolves rather than rejects, and does so while the Stopped is still held;
  // a caller that awaits it is not left hanging until the platform answers.
  EXPECT_TRUE(overtaken->Wait()->resolved);
  fake->ReleaseCompletions();
  // Count goes by prefix, so "watcher on Stopped", the attaching of the handler, is not counted.
  // The two are the Stopped of the first half and the one just released.
  ASSERT_TRUE(fake->WaitForCount("watcher Stopped", 2));
  Resolved("stopScan");  // a barrier: the module has had the Stopped
  // One start from the opening scan and one that waited in the first half. A third would mean that
  // the overtaken start ran once the Stopped arrived.
  EXPECT_EQ(fake->Count("watcher start"), 2u);
  Advertise("QL_Q5");
  EXPECT_EQ(host.EventsNamed("onScanResult").size(), 1u);  // scanning stayed off
}

// The radio switched off ends the scan by itself: the application is told with the platform's
// words (and the debug log says so), a start while the radio is off rejects with the platform's
// message, and once it is on a start begins afresh.
TEST_F(ScanTest, AScanTheRadioEndsIsToldAndOffUntilStartedAfresh) {
  Resolved("startScan");
  // GLib prints debug messages only for the domains named in this variable, and prints them to
  // standard output, which is why that is captured. The optional lets the setting be undone before
  // the test ends.
  std::optional<pandrel::testing::ScopedEnv> debug(std::in_place, "G_MESSAGES_DEBUG",
                                                   "Pandrel-Ble");
  ::testing::internal::CaptureStdout();
  fake->SetRadio(false);
  // No call is waiting for this event: it comes from the watcher's own Stopped, so the test has to
  // wait for it rather than read the events at once.
  ASSERT_TRUE(host.WaitForEvents("onScanStopped", 1));
  EXPECT_EQ(Payloads("onScanStopped"),
            (std::vector<JSValue>{JSValueObject{{"message", "The Bluetooth radio is off."}}}));
  EXPECT_EQ(Call("startScan").value, Rejection("The Bluetooth radio is off."));
  // The capture ends before the checks, so that a failing one can print the captured text with its
  // message.
  const std::string out = ::testing::internal::GetCapturedStdout();
  debug.reset();
  EXPECT_NE(out.find("the scan ended: The Bluetooth radio is off."), std::string::npos) << out;
  Advertise("QL_Q5");
  EXPECT_TRUE(host.EventsNamed("onScanResult").empty());

  fake->SetRadio(true);
  Resolved("stopScan");  // nothing to wait for: the next start goes ahead at once
  const auto started = Call("startScan");
  EXPECT_TRUE(started.resolved) << started.value.AsString();
  Advertise("QL_Q5");
  EXPECT_EQ(host.EventsNamed("onScanResult").size(), 1u);
  EXPECT_EQ(host.EventsNamed("onScanStopped").size(), 1u);  // the failed start sent none
}

// Only a scan the application still wants is reported as ended: not one it stopped, and not one
// the radio ended while its stop was on the way.
TEST_F(ScanTest, AScanStoppedOnRequestIsNotReportedAsEnded) {
  Resolved("startScan");
  Resolved("stopScan");
  // The first scan's Stopped is let through before completions are held, so the only Stopped held
  // later is the one that carries the radio's error.
  ASSERT_TRUE(fake->WaitForCount("watcher Stopped", 1));
  Resolved("startScan");
  fake->HoldCompletions();
  fake->SetRadio(false);  // its Stopped, with the error, reaches the module after the stop
  Resolved("stopScan");
  fake->ReleaseCompletions();
  ASSERT_TRUE(fake->WaitForCount("watcher Stopped", 2));
  Resolved("stopScan");  // a barrier: the module has had the Stopped
  // Without the barrier above, this could pass merely because the Stopped had not yet been
  // handled.
  EXPECT_TRUE(host.EventsNamed("onScanStopped").empty());
}

// --- Connecting

using ConnectTest = BleFixture;

// The device connected first and the one that is to replace it. In the rows they appear in their
// text form, 0000000000A1 and 0000000000B2.
constexpr uint64_t kOld = 0x0000000000A1, kNew = 0x0000000000B2;

// Each row connects to the old device, injects its trouble and connects again. A write then shows
// which characteristic is bound, and a disconnect shows which device is still held and which name
// is remembered.
TEST(ConnectTask, HowItEnds) {
  enum class Event { None, Disconnected, Connected };
  struct Row {
    const char* situation;
    std::function<void(FakeBluetooth&)> inject;
    std::string id = "0000000000B2";
    bool resolves = false;
    Event event = Event::None;
    std::string rxtxAfter;           // where writeRxTx goes afterwards ("" for nowhere)
    std::string closedOnDisconnect;  // the device held afterwards, by its close request
    std::string reportedName;        // deviceName afterwards
  };
  // Turns a change to the new device into an injection. It runs after the old device is connected,
  // so only the second connect meets it.
  const auto onNew = [](std::function<void(DeviceData&)> change) {
    return [change](FakeBluetooth& fake) { fake.UpdateDevice(kNew, change); };
  };
  // Three ways for a request to end without a result: an error at completion, a cancellation, and
  // an exception from the call itself. Each must end the connect alike, so each is run at every
  // stage below.
  const Reply failures[] = {Reply::Fail("Unreachable."), Reply::Cancel(),
                            Reply::Refuse("Unreachable.")};
  // The expectations follow how far the connect got. Before the old device is closed, all of it
  // stays. After that nothing is bound, though the old name remains until the new device is found.
  // From then on the new device is held, even when the connect answers false. Only a connect that
  // got through discovery sends an event, Connected or Disconnected by whether rxtx was bound.
  std::vector<Row> rows = {
      {"id neither known nor hexadecimal", nullptr, "new", false, Event::None, "old-rxtx",
       "close 0000000000A1", "Old"},
      {"closing the previous device fails",
       [](FakeBluetooth& fake) {
         // A close error ends the connect before the new device is looked up, so the old one stays
         // bound. disconnect, by contrast, ignores the same error.
         fake.UpdateDevice(kOld, [](DeviceData& d) { d.closeError = "Busy."; });
       },
       "0000000000B2", false, Event::None, "old-rxtx", "close 0000000000A1", "Old"},
      {"no device at the address", onNew([](DeviceData& d) { d.open = Reply::Empty(); }),
       "0000000000B2", false, Event::None, "", "", "Old"},
      {"services answer Unreachable", onNew([](DeviceData& d) {
         d.enumerate = Reply::WithStatus(GattCommunicationStatus::Unreachable);
       }),
       "0000000000B2", false, Event::None, "", "close 0000000000B2", "New"},
      {"no rxtx", onNew([](DeviceData& d) {
         // rxtx is the first characteristic of the second service, with ota after it.
         d.services[1].characteristics.erase(d.services[1].characteristics.begin());
       }),
       "0000000000B2", false, Event::Disconnected, "", "close 0000000000B2", "New"},
      {"rxtx bound", nullptr, "0000000000B2", true, Event::Connected, "new-rxtx",
       "close 0000000000B2", "New"},
  };
  // Four stages times three failures add twelve rows to the six above.
  for (const Reply& failure : failures) {
    rows.push_back({"device lookup fails", onNew([=](DeviceData& d) { d.open = failure; }),
                    "0000000000B2", false, Event::None, "", "", "Old"});
    rows.push_back({"service enumeration fails",
                    onNew([=](DeviceData& d) { d.enumerate = failure; }), "0000000000B2", false,
                    Event::None, "", "close 0000000000B2", "New"});
    // An enumeration that fails outright ends the connect. One that completes with a refusing
    // status only costs its own service, as ServicesThatCannotBeReadAreSkipped shows.
    rows.push_back({"a characteristic enumeration fails",
                    onNew([=](DeviceData& d) { d.services[1].enumerate = failure; }),
                    "0000000000B2", false, Event::None, "", "close 0000000000B2", "New"});
    // The characteristic whose subscription failed stays stored.
    rows.push_back({"the rxtx subscription fails", onNew([=](DeviceData& d) {
                      d.services[1].characteristics[0].subscribe = failure;
                    }),
                    "0000000000B2", false, Event::None, "new-rxtx", "close 0000000000B2", "New"});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    react::testing::TestHost host;
    auto fake = std::make_shared<FakeBluetooth>();
    host.Load<QuorloBle>(fake);
    fake->SetDevice(Q5(kOld, "Old", "old-"));
    fake->SetDevice(Q5(kNew, "New", "new-"));
    // Unless the old device is really connected, a row could pass without testing the replacement,
    // so this must hold before going on.
    ASSERT_TRUE(host.CallAndWait("connect", JSValueArray{"0000000000A1"}).value.AsBoolean());
    if (row.inject) row.inject(*fake);
    host.ClearEvents();

    const auto settlement = host.CallAndWait("connect", JSValueArray{row.id});
    // A connect that fails still resolves: the answer is the value false, not a rejection.
    EXPECT_TRUE(settlement.resolved);
    EXPECT_EQ(settlement.value, JSValue(row.resolves));
    const auto events = host.EventsNamed("onConnectionState");
    if (row.event == Event::None) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].payload,
                JSValue(ConnectionState(row.event == Event::Connected, "0000000000B2", "New")));
    }

    // The row in which closing fails has served its purpose, so the old device closes normally for
    // the probes that follow.
    fake->UpdateDevice(kOld, [](DeviceData& d) { d.closeError.clear(); });
    fake->ClearLog();
    host.CallAndWait("writeRxTx", JSValueArray{"AQ=="});
    const auto writes = fake->Log();
    // Cuts the label out of the logged request. In "write new-rxtx WithoutResponse AQ==" it begins
    // at 6, after "write ", and the next space is at 14, which leaves the eight characters
    // "new-rxtx". An empty log means that nothing was bound.
    EXPECT_EQ(writes.empty() ? "" : writes[0].substr(6, writes[0].find(' ', 6) - 6), row.rxtxAfter);
    fake->ClearLog();
    host.ClearEvents();
    host.CallAndWait("disconnect");
    EXPECT_EQ(fake->Log(),
              row.closedOnDisconnect.empty() ? Strings{} : Strings{row.closedOnDisconnect});
    // The remembered id and name change together, so the name expected tells which id belongs with
    // it.
    const std::string id = row.reportedName == "Old" ? "0000000000A1" : "0000000000B2";
    EXPECT_EQ(host.EventsNamed("onConnectionState").at(0).payload,
              JSValue(ConnectionState(false, id, row.reportedName)));
    host.Release();
  }
}

TEST_F(ConnectTest, ReadsAddressesAsHexadecimal) {
  // The rules are those of strtoull in base 16: leading white space, a sign and a 0x are accepted,
  // and reading stops at the first character that is no digit, so "C0:FF:EE:12:34:56" gives C0 and
  // "0x" gives 0. A minus wraps around 64 bits, so -0x10 becomes FFFFFFFFFFFFFFF0. Text without a
  // leading number, or a number past 64 bits such as 1 followed by sixteen zeros, is no address.
  const std::pair<std::string, std::optional<std::string>> ids[] = {
      {"C0FFEE123456", "C0FFEE123456"},
      {"c0ffee123456", "C0FFEE123456"},
      {"0xC0FFEE123456", "C0FFEE123456"},
      {"0Xc0ffee123456", "C0FFEE123456"},
      {" \t\n0x1F tail", "00000000001F"},
      {"+1f", "00000000001F"},
      {"-1", "FFFFFFFFFFFFFFFF"},
      {"-0x10", "FFFFFFFFFFFFFFF0"},
      {"C0:FF:EE:12:34:56", "0000000000C0"},
      {"0x", "000000000000"},
      {"0xg", "000000000000"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x1", std::nullopt},
      {"g", std::nullopt},
      {"+", std::nullopt},
      {"- 1", std::nullopt},
      {":C0", std::nullopt},
  };
  for (const auto& [id, address] : ids) {
    fake->ClearLog();
    // Every connect answers false here, so the log is what tells the cases apart: an id that was
    // read leads to an "open" request, one that was not leads to none.
    EXPECT_FALSE(Connect(id));  // no such device
    EXPECT_EQ(fake->Log(), address ? Strings{"open " + *address} : Strings{}) << '"' << id << '"';
  }
}

TEST_F(ConnectTest, AnUnscannedIdReportsTheSystemNameAndTheIdAsGiven) {
  fake->SetDevice(Q5());
  EXPECT_TRUE(Connect("c0ffee123456"));
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, "c0ffee123456", "Q5 (system)")}));
}

TEST_F(ConnectTest, DiscoveryRequestsInOrder) {
  fake->SetDevice(Q5());
  Scan();
  fake->ClearLog();
  EXPECT_TRUE(Connect(kQ5Id));
  // One request at a time, service by service: what a service offers is subscribed before the next
  // service is listed. Each handler precedes its descriptor write, since a device may notify as
  // soon as that is written.
  EXPECT_EQ(fake->Log(),
            (Strings{"open C0FFEE123456", "services C0FFEE123456 Uncached",
                     "characteristics C0FFEE123456#0 Uncached",
                     "characteristics C0FFEE123456#1 Uncached", "handler rxtx", "cccd rxtx Notify",
                     "handler ota", "cccd ota Notify", "characteristics C0FFEE123456#2 Uncached",
                     "handler battery", "cccd battery Notify"}));
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, kQ5Id, "QL_Q5 Desk")}));
}

TEST_F(ConnectTest, ServicesThatCannotBeReadAreSkipped) {
  DeviceData device = Q5();
  // A service that refuses and one that lists nothing stand on either side of the one with rxtx
  // and ota, so the connect can still answer true.
  device.services[0].enumerate = Reply::WithStatus(GattCommunicationStatus::AccessDenied);
  device.services[2].enumerate = Reply::Empty();
  fake->SetDevice(device);
  EXPECT_TRUE(Connect(kQ5Id));
  // All three services are asked, so the refusal of the first does not end the loop; only battery,
  // in the emptied third one, is lost.
  EXPECT_EQ(fake->Count("characteristics"), 3u);
  EXPECT_EQ(fake->Count("cccd battery"), 0u);
}

TEST_F(ConnectTest, ShortCodeBindsWhateverTheRestOfTheUuid) {
  DeviceData device = Q5();
  // The last characteristic with a short code wins; both keep reporting under its channel.
  device.services[2].characteristics.push_back(
      {"rxtx-custom", *Uuid::Parse("12341f1f-9abc-def0-1234-56789abcdef0")});
  fake->SetDevice(device);
  EXPECT_TRUE(Connect(kQ5Id));
  EXPECT_TRUE(WriteRxTx("hi"));
  EXPECT_EQ(fake->Count("write rxtx-custom"), 1u);
  // The space at the end matters: Count goes by prefix, and "write rxtx" alone would match "write
  // rxtx-custom" too.
  EXPECT_EQ(fake->Count("write rxtx "), 0u);
  // The labels belong to the fake. The module names the channel by short code, so both values
  // arrive as "rxtx", although writes go only to the characteristic bound last.
  fake->Notify(kQ5, "rxtx", Bytes("a"));
  fake->Notify(kQ5, "rxtx-custom", Bytes("b"));
  EXPECT_EQ(Payloads("onNotify"),
            (std::vector<JSValue>{JSValueObject{{"base64", "YQ=="}, {"channel", "rxtx"}},
                                  JSValueObject{{"base64", "Yg=="}, {"channel", "rxtx"}}}));
}

TEST_F(ConnectTest, WithoutRxTxOtaAndBatteryStillReport) {
  DeviceData device = Q5();
  device.services[1].characteristics.erase(device.services[1].characteristics.begin());
  fake->SetDevice(device);
  EXPECT_FALSE(Connect(kQ5Id));
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(false, kQ5Id, "Q5 (system)")}));
  // The connect answered false and reported no connection, yet the device stays open with its
  // other channels subscribed: their values still arrive, and ota can still be written.
  fake->Notify(kQ5, "ota", Bytes("o"));
  fake->Notify(kQ5, "battery", Bytes("\x64"));
  EXPECT_EQ(Payloads("onNotify"),
            (std::vector<JSValue>{JSValueObject{{"base64", "bw=="}, {"channel", "ota"}},
                                  JSValueObject{{"base64", "ZA=="}, {"channel", "battery"}}}));
  EXPECT_FALSE(WriteRxTx("x"));
  EXPECT_TRUE(WriteOta("y"));
}

TEST_F(ConnectTest, WithoutOtaOnlyRxTxIsWritable) {
  DeviceData device = Q5();
  // Removes ota, the last characteristic of that service, and leaves rxtx, which alone decides
  // whether a connect answers true.
  device.services[1].characteristics.pop_back();
  fake->SetDevice(device);
  EXPECT_TRUE(Connect(kQ5Id));
  fake->ClearLog();
  // A write to a channel that is not bound answers false without asking the platform, as the empty
  // log shows.
  EXPECT_FALSE(WriteOta("y"));
  EXPECT_TRUE(fake->Log().empty());
  EXPECT_TRUE(WriteRxTx("x"));
}

TEST_F(ConnectTest, ReconnectingClosesThePreviousDeviceFirstAndReportsOnce) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->ClearLog();
  host.ClearEvents();
  ASSERT_TRUE(Connect(kQ5Id));
  const auto log = fake->Log();
  ASSERT_GE(log.size(), 2u);
  // The old device object must be closed before the new one is opened, even for the same address.
  EXPECT_EQ(log[0], "close C0FFEE123456");
  EXPECT_EQ(log[1], "open C0FFEE123456");
  // The single event is the new connection; closing the previous device is not reported as a
  // disconnect.
  EXPECT_EQ(host.EventsNamed("onConnectionState").size(), 1u);
  // Handlers of the closed device object hear nothing more; the new ones report once each.
  EXPECT_EQ(fake->Notify(kQ5, "rxtx", Bytes("z")), 1u);
  EXPECT_EQ(host.EventsNamed("onNotify").size(), 1u);
}

// --- Notifications

using NotifyTest = BleFixture;

TEST_F(NotifyTest, EveryValueIsOneEventWhole) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  // A value far longer than usual must arrive as one event, neither split nor cut. Multiplying by
  // 7 and keeping the low byte runs through all 256 byte values before repeating, so a lost or
  // misplaced stretch would change the text.
  std::vector<uint8_t> big(4096);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // An empty value is still a notification and gives an event with empty text.
  fake->Notify(kQ5, "rxtx", {});
  fake->Notify(kQ5, "rxtx", big);
  fake->Notify(kQ5, "battery", Bytes("\x64"));
  EXPECT_EQ(Payloads("onNotify"),
            (std::vector<JSValue>{
                JSValueObject{{"base64", ""}, {"channel", "rxtx"}},
                JSValueObject{{"base64", pandrel::support::Base64Encode(big)}, {"channel", "rxtx"}},
                JSValueObject{{"base64", "ZA=="}, {"channel", "battery"}}}));
}

TEST_F(NotifyTest, ARefusedSubscriptionStillAttachesTheHandler) {
  for (auto status : {GattCommunicationStatus::Unreachable, GattCommunicationStatus::ProtocolError,
                      GattCommunicationStatus::AccessDenied}) {
    DeviceData device = Q5();
    // A descriptor write that completes with a refusing status is tolerated and the connect still
    // answers true. One that fails, is cancelled or throws ends the connect, as the rxtx
    // subscription rows of HowItEnds show.
    device.services[1].characteristics[0].subscribe = Reply::WithStatus(status);
    fake->SetDevice(device);
    host.ClearEvents();
    EXPECT_TRUE(Connect(kQ5Id));
    fake->Notify(kQ5, "rxtx", Bytes("v"));
    // Each pass connects again to the same address, so exactly one event also shows that the
    // handlers of earlier passes are gone.
    EXPECT_EQ(Payloads("onNotify"),
              (std::vector<JSValue>{JSValueObject{{"base64", "dg=="}, {"channel", "rxtx"}}}));
  }
}

// The handler is attached before the descriptor is written, so a value the device sends at once is
// not lost: whether it comes with the write or while its completion is still under way.
TEST_F(NotifyTest, ValuesSentRightAfterSubscribingAreReported) {
  DeviceData device = Q5();
  // The fake sends this value before the descriptor write completes, so a handler attached only
  // after the completion would miss it.
  device.services[1].characteristics[0].onSubscribe = Bytes("hello");
  fake->SetDevice(device);
  ASSERT_TRUE(Connect(kQ5Id));
  EXPECT_EQ(Payloads("onNotify"),
            (std::vector<JSValue>{JSValueObject{{"base64", "aGVsbG8="}, {"channel", "rxtx"}}}));
}

TEST_F(NotifyTest, ValuesWhileTheDescriptorWriteCompletesAreReported) {
  fake->SetDevice(Q5());
  fake->HoldCompletions();
  auto call = host.Invoke("connect", JSValueArray{kQ5Id});
  // Let the lookup, the services and the first two characteristic lists through, one by one.
  for (const char* request :
       {"open", "services", "characteristics C0FFEE123456#0", "characteristics C0FFEE123456#1"}) {
    ASSERT_TRUE(fake->WaitForCount(request, 1)) << ::testing::PrintToString(fake->Log());
    // Lets the one pending request finish and holds the next. Without keepHolding the connect
    // would run on past the moment this test wants to stop at.
    fake->ReleaseCompletions(/*reversed=*/false, /*keepHolding=*/true);
  }
  // The descriptor write has now been requested and its completion is held, so the value sent next
  // falls exactly between the two.
  ASSERT_TRUE(fake->WaitForCount("cccd rxtx", 1));
  EXPECT_EQ(fake->Notify(kQ5, "rxtx", Bytes("early")), 1u);
  fake->ReleaseCompletions();
  ASSERT_TRUE(call->Wait());
  EXPECT_EQ(fake->Notify(kQ5, "rxtx", Bytes("late")), 1u);
  EXPECT_EQ(Payloads("onNotify"),
            (std::vector<JSValue>{JSValueObject{{"base64", "ZWFybHk="}, {"channel", "rxtx"}},
                                  JSValueObject{{"base64", "bGF0ZQ=="}, {"channel", "rxtx"}}}));
}

// A connect or a write that ends false says why in the module's debug log, with the platform's
// text.
using DebugLogTest = BleFixture;

TEST_F(DebugLogTest, FailuresLeaveALineWithThePlatformsMessage) {
  DeviceData device = Q5();
  device.enumerate = Reply::Fail("The radio is busy.");
  fake->SetDevice(device);
  std::optional<pandrel::testing::ScopedEnv> debug(std::in_place, "G_MESSAGES_DEBUG",
                                                   "Pandrel-Ble");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Connect(kQ5Id));
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  // The change comes after the connect, so it touches only the write: the connection is sound and
  // ota alone, the second characteristic, fails.
  fake->UpdateDevice(kQ5, [](DeviceData& d) {
    d.services[1].characteristics[1].write = Reply::Fail("Write not permitted");
  });
  EXPECT_FALSE(WriteOta("x"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  debug.reset();
  EXPECT_NE(out.find("connect C0FFEE123456: The radio is busy."), std::string::npos) << out;
  EXPECT_NE(out.find("write to ota: Write not permitted"), std::string::npos) << out;
  host.ClearEvents();  // the write's onWriteError
}

// --- The link

using LinkTest = BleFixture;

TEST_F(LinkTest, ADropIsReportedOnceAsLinkLostAndLetsGoOfTheDevice) {
  fake->SetDevice(Q5());
  Scan();
  ASSERT_TRUE(Connect(kQ5Id));
  host.ClearEvents();
  fake->DropLink(kQ5);
  // The drop is heard on the test's thread and handled on the module's, so the event has to be
  // waited for.
  ASSERT_TRUE(host.WaitForEvents("onLinkLost", 1));
  EXPECT_EQ(Payloads("onLinkLost"), (std::vector<JSValue>{JSValueObject{{"id", kQ5Id}}}));
  // Nothing of it is held any more; the channels are unbound, and a disconnect reports as ever.
  Resolved("setHighPriority", {true});  // a round trip on the module thread
  EXPECT_FALSE(fake->Holds(kQ5));
  fake->ClearLog();
  // The drop unbinds the channels by itself, without a disconnect from the application: the write
  // answers false and no request goes out.
  EXPECT_FALSE(WriteRxTx("x"));
  EXPECT_TRUE(fake->Log().empty());
  // Only the device is let go of; its id and name are kept, so a later disconnect can still say
  // what it was about.
  Resolved("disconnect");
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(false, kQ5Id, "QL_Q5 Desk")}));
  EXPECT_EQ(host.EventsNamed("onLinkLost").size(), 1u);
}

// The platform keeps a link while a service is open or a handler attached: every way out lets go
// of all of it.
TEST_F(LinkTest, EveryWayOutLetsGoOfEverythingOfTheDevice) {
  constexpr uint64_t kOther = 0xA1;
  fake->SetDevice(Q5());
  fake->SetDevice(Q5(kOther, "Other"));
  ASSERT_TRUE(Connect(kQ5Id));
  EXPECT_TRUE(fake->Holds(kQ5));
  Resolved("disconnect");
  EXPECT_FALSE(fake->Holds(kQ5));

  ASSERT_TRUE(Connect(kQ5Id));
  ASSERT_TRUE(Connect("A1"));  // the next connect
  EXPECT_FALSE(fake->Holds(kQ5));
  EXPECT_TRUE(fake->Holds(kOther));

  // The fake outlives the module, so it can still be asked what was left open after the release.
  host.Release();  // the module's release
  EXPECT_FALSE(fake->Holds(kOther));
}

TEST_F(LinkTest, OnlyADropOfTheConnectedDeviceIsReported) {
  constexpr uint64_t kOther = 0xA1;
  fake->SetDevice(Q5());
  fake->SetDevice(Q5(kOther, "Other"));
  // After a disconnect, and of a device the next connect replaced.
  ASSERT_TRUE(Connect(kQ5Id));
  Resolved("disconnect");
  // The application let go of this device itself, so losing its link is no news.
  fake->DropLink(kQ5);
  ASSERT_TRUE(Connect("A1"));
  ASSERT_TRUE(Connect(kQ5Id));
  fake->DropLink(kOther);
  // A connect that did not bind rxtx reported no connection.
  DeviceData noRxTx = Q5(kOther, "Other");
  noRxTx.services[1].characteristics.erase(noRxTx.services[1].characteristics.begin());
  fake->SetDevice(noRxTx);
  EXPECT_FALSE(Connect("A1"));
  // This connect answered false but left the device open, so a drop does concern a held device; it
  // goes unreported because no connection was announced.
  fake->DropLink(kOther);
  Resolved("setHighPriority", {true});  // a round trip on the module thread
  // The round trip before this gives the module time to handle the drops; otherwise an empty list
  // could just mean that they were still on their way.
  EXPECT_TRUE(host.EventsNamed("onLinkLost").empty());
}

// --- Writes

using WriteTest = BleFixture;

TEST_F(WriteTest, Failures) {
  struct Row {
    const char* situation;
    Reply reply;
    std::string data = "AQID";
    bool sent = true;
    bool resolves = false;
    const char* refusal = nullptr;  // the "onWriteError" message, where one is due
  };
  constexpr const char* kAtt = "Operation failed with ATT error: 0x80";
  // Text that is not strict Base64 is never sent, while empty text is a valid empty value and is.
  // Every failed write answers false, but "onWriteError" goes out only for a refusal or an error
  // of the write itself, with the platform's message where there is one and the module's own
  // sentence otherwise. A cancelled write and an unreachable device send no such event.
  const Row rows[] = {
      {"data is not Base64", Reply::Ok(), "AQ@D", false},
      {"data has white space", Reply::Ok(), "AQ ID", false},
      {"data lacks padding", Reply::Ok(), "AQ", false},
      {"the request fails", Reply::Refuse("Busy."), "AQID", true, false, "Busy."},
      {"the write fails", Reply::Fail("Busy."), "AQID", true, false, "Busy."},
      {"the write is cancelled", Reply::Cancel()},
      // The link's failure, not the write's: the lost link is reported as such.
      {"status Unreachable", Reply::WithStatus(GattCommunicationStatus::Unreachable)},
      {"status ProtocolError", Reply::WithStatus(GattCommunicationStatus::ProtocolError, kAtt),
       "AQID", true, false, kAtt},
      {"status AccessDenied", Reply::WithStatus(GattCommunicationStatus::AccessDenied), "AQID",
       true, false, "The device refused the write."},
      {"success", Reply::Ok(), "AQID", true, true},
      {"an empty value", Reply::Ok(), "", true, true},
  };
  fake->SetDevice(Q5());
  // With nothing connected, both methods answer false rather than reject, and the platform is not
  // asked.
  for (const char* method : {"writeRxTx", "writeOta"}) {
    EXPECT_EQ(Resolved(method, {"AQID", true}), JSValue(false)) << method << " before any connect";
  }
  EXPECT_TRUE(fake->Log().empty());
  ASSERT_TRUE(Connect(kQ5Id));
  for (const Row& row : rows) {
    for (const std::string label : {"rxtx", "ota"}) {
      SCOPED_TRACE(std::string(row.situation) + " on " + label);
      fake->UpdateDevice(kQ5, [&](DeviceData& d) {
        // Both characteristics of the service get the reply, so that the same row can be run on
        // rxtx and on ota.
        for (auto& c : d.services[1].characteristics) c.write = row.reply;
      });
      fake->ClearLog();
      host.ClearEvents();
      // rxtx needs the second argument to be written with response, while ota does so unasked;
      // both therefore log the same mode.
      const auto settlement =
          label == "rxtx" ? Call("writeRxTx", {row.data, true}) : Call("writeOta", {row.data});
      EXPECT_TRUE(settlement.resolved);
      EXPECT_EQ(settlement.value, JSValue(row.resolves));
      EXPECT_EQ(fake->Log(),
                row.sent ? Strings{"write " + label + " WithResponse " + row.data} : Strings{});
      // The event goes out before the write settles.
      std::vector<JSValue> refusals;
      if (row.refusal)
        refusals.push_back(JSValueObject{{"channel", label}, {"message", row.refusal}});
      EXPECT_EQ(Payloads("onWriteError"), refusals);
      // Counts events of every name, so a failed write must not bring along a lost link or a
      // change of connection either.
      EXPECT_EQ(host.Events().size(), row.refusal ? 1u : 0u);
    }
  }
}

TEST_F(WriteTest, Options) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->ClearLog();
  // Without its second argument writeRxTx goes out without response, the same as with false.
  Resolved("writeRxTx", {"AQ=="});
  Resolved("writeRxTx", {"AQ==", false});
  Resolved("writeRxTx", {"AQ==", true});
  Resolved("writeRxTx", {"AQ==", "false"});  // a non-empty text reads as true
  // writeOta takes no notice of the flag: even with false it is written with response.
  Resolved("writeOta", {"AQ==", false});
  EXPECT_EQ(fake->Log(), (Strings{"write rxtx WithoutResponse AQ==",
                                  "write rxtx WithoutResponse AQ==", "write rxtx WithResponse AQ==",
                                  "write rxtx WithResponse AQ==", "write ota WithResponse AQ=="}));
}

TEST_F(WriteTest, WritesGoOutInCallOrderAndSettleIndependently) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->ClearLog();
  fake->UpdateDevice(kQ5, [](DeviceData& d) {
    // Only rxtx fails, so the first and third writes must answer false and the ota write between
    // them true. A result handed to the wrong call would show.
    d.services[1].characteristics[0].write = Reply::Fail("Timed out.");
  });
  fake->HoldCompletions();
  auto first = host.Invoke("writeRxTx", JSValueArray{"AQ=="});
  auto second = host.Invoke("writeOta", JSValueArray{"Ag=="});
  auto third = host.Invoke("writeRxTx", JSValueArray{"Aw==", true});
  // All three requests arrive while no completion has been released, so a write does not wait for
  // the one before it to finish.
  ASSERT_TRUE(fake->WaitForCount("write", 3));
  EXPECT_EQ(fake->Log(), (Strings{"write rxtx WithoutResponse AQ==", "write ota WithResponse Ag==",
                                  "write rxtx WithResponse Aw=="}));
  EXPECT_FALSE(first->IsSettled());
  // Everything is handed over before anything completes; they then complete last first.
  fake->ReleaseCompletions(/*reversed=*/true);
  EXPECT_EQ(first->Wait()->value, JSValue(false));
  EXPECT_EQ(second->Wait()->value, JSValue(true));
  EXPECT_EQ(third->Wait()->value, JSValue(false));
}

TEST_F(WriteTest, AWriteInFlightSettlesFromItsOwnCompletionAfterDisconnect) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->HoldCompletions();
  auto write = host.Invoke("writeRxTx", JSValueArray{"AQ==", true});
  // The write must have reached the platform before the disconnect; otherwise the disconnect could
  // unbind the channel first and no write would be in flight.
  ASSERT_TRUE(fake->WaitForCount("write", 1));
  Resolved("disconnect");
  fake->ReleaseCompletions();
  // The write answers true, from the platform's result. The disconnect neither settles it early
  // nor turns it into a failure.
  EXPECT_EQ(write->Wait()->value, JSValue(true));
  fake->ClearLog();
  EXPECT_FALSE(WriteRxTx("x"));
  EXPECT_FALSE(WriteOta("x"));
  EXPECT_TRUE(fake->Log().empty());
}

// --- Disconnect and setHighPriority

using DisconnectTest = BleFixture;

TEST_F(DisconnectTest, BeforeAnyConnectAndTwice) {
  EXPECT_TRUE(Resolved("disconnect").IsNull());
  EXPECT_TRUE(Resolved("disconnect").IsNull());
  // With nothing ever connected, id and name are empty text, and each call still sends its event.
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(false, "", ""), ConnectionState(false, "", "")}));
  EXPECT_TRUE(fake->Log().empty());
}

TEST_F(DisconnectTest, ClosesTheDeviceAndKeepsItsIdAndName) {
  fake->SetDevice(Q5());
  Scan();
  ASSERT_TRUE(Connect(kQ5Id));
  fake->UpdateDevice(kQ5, [](DeviceData& d) { d.closeError = "Already gone."; });
  fake->ClearLog();
  host.ClearEvents();
  EXPECT_TRUE(Resolved("disconnect").IsNull());  // the close error is ignored
  EXPECT_TRUE(Resolved("disconnect").IsNull());
  EXPECT_EQ(fake->Log(), (Strings{"close C0FFEE123456"}));  // the device was released by the first
  // The second disconnect finds no device to close, yet reports the same id and name as the first.
  const JSValue state = ConnectionState(false, kQ5Id, "QL_Q5 Desk");
  EXPECT_EQ(Payloads("onConnectionState"), (std::vector<JSValue>{state, state}));
  // Scanning goes on.
  Advertise("QL_Q5 Desk");
  EXPECT_EQ(host.EventsNamed("onScanResult").size(), 1u);
}

TEST_F(DisconnectTest, SetHighPriorityChangesNothing) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->ClearLog();
  host.ClearEvents();
  // The argument makes no difference, and leaving it out is no error: each form resolves with
  // null.
  for (JSValueArray args : {JSValueArray{true}, JSValueArray{false}, JSValueArray{}})
    EXPECT_TRUE(Resolved("setHighPriority", args).IsNull());
  EXPECT_TRUE(fake->Log().empty());
  EXPECT_TRUE(host.Events().empty());
  // The connection still works both ways afterwards: a write goes through, and a notification
  // finds its one handler.
  EXPECT_TRUE(WriteRxTx("x"));
  EXPECT_EQ(fake->Notify(kQ5, "rxtx", Bytes("y")), 1u);
}

}  // namespace
}  // namespace QuorloQ5::testing
