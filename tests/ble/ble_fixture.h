// A QuorloBle module in the test host, over a fake Bluetooth platform, with a Q5 and helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ble/quorlo_ble.h"
#include "support/base64.h"
#include "tests/ble/fake_bluetooth.h"
#include "tests/bridge/test_host.h"

namespace QuorloQ5::testing {

using pandrel::ble::Uuid;
using pandrel::ble::fake::CharacteristicData;
using pandrel::ble::fake::DeviceData;
using pandrel::ble::fake::FakeBluetooth;
using pandrel::ble::fake::Reply;
using pandrel::ble::fake::ServiceData;
using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;

// Tests drive the module as JavaScript would: methods go by name through the test host, results
// come back as settlements, and events are read from the host's record. The fixture hands the
// module the same fake platform it keeps itself, so a test advertises devices on one side and
// checks promises and events on the other. Payload bytes cross this border as base64 text.
constexpr uint64_t kQ5 = 0xC0FFEE123456;
inline const std::string kQ5Id = "C0FFEE123456";

// A Q5 with the prefix `p` on every characteristic label: a generic service first, then one with
// "rxtx" and "ota", then one with "battery".
inline DeviceData Q5(uint64_t address = kQ5, std::string systemName = "Q5 (system)",
                     std::string p = "") {
  // With `p` as "b." the labels become "b.name", "b.rxtx" and so on, which keeps two devices in
  // one test apart.
  return DeviceData{address,
                    std::move(systemName),
                    {ServiceData{{CharacteristicData{p + "name", Uuid::FromShort(0x2A00)}}},
                     ServiceData{{CharacteristicData{p + "rxtx", Uuid::FromShort(0x1F1F)},
                                  CharacteristicData{p + "ota", Uuid::FromShort(0x331F)}}},
                     ServiceData{{CharacteristicData{p + "battery", Uuid::FromShort(0x2A19)}}}}};
}

// The length comes from the view, so zero bytes inside a sized view are kept: "AB" gives {0x41,
// 0x42}.
inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline JSValueObject ConnectionState(bool connected, std::string id, std::string name) {
  return {{"connected", connected}, {"id", std::move(id)}, {"name", std::move(name)}};
}

class BleFixture : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so `fake` exists by now although it is declared
  // after `host`.
  BleFixture() { host.Load<QuorloBle>(fake); }
  // Checked here so that an "onLog" event fails whichever test caused it. Release runs while both
  // members are still alive.
  ~BleFixture() override {
    EXPECT_TRUE(host.EventsNamed("onLog").empty());
    host.Release();
  }

  react::testing::Settlement Call(const std::string& method, JSValueArray args = {}) {
    return host.CallAndWait(method, JSValue{std::move(args)});
  }
  // A rejection is recorded as a failure but doesn't stop the test, which goes on with the
  // settlement's value.
  JSValue Resolved(const std::string& method, JSValueArray args = {}) {
    auto settlement = Call(method, std::move(args));
    EXPECT_TRUE(settlement.resolved) << method;
    return settlement.value;
  }
  bool Connect(const std::string& id) { return Resolved("connect", {id}).AsBoolean(); }
  bool WriteRxTx(std::string_view bytes, bool withResponse = false) {
    return Resolved("writeRxTx", {pandrel::support::Base64Encode(bytes), withResponse}).AsBoolean();
  }
  bool WriteOta(std::string_view bytes) {
    return Resolved("writeOta", {pandrel::support::Base64Encode(bytes)}).AsBoolean();
  }
  void Advertise(std::string name, uint64_t address = kQ5, int16_t rssi = -60) {
    fake->Advertise({std::move(name), address, rssi});
  }
  // Scans the device under its advertised name.
  void Scan(std::string name = "QL_Q5 Desk", uint64_t address = kQ5) {
    // Settled before the advertisement goes out, so the scan has been started by then.
    Resolved("startScan");
    Advertise(std::move(name), address);
  }
  std::vector<JSValue> Payloads(std::string_view event) const {
    std::vector<JSValue> payloads;
    for (const auto& e : host.EventsNamed(event)) payloads.push_back(e.payload);
    return payloads;
  }
  // Waits until `count` "onNotify" events have arrived, then returns them all.
  std::vector<JSValue> Notifications(size_t count) {
    // On a timeout the test goes on with fewer than `count` payloads, so check the size before
    // indexing.
    EXPECT_TRUE(host.WaitForEvents("onNotify", count));
    return Payloads("onNotify");
  }

  react::testing::TestHost host;
  std::shared_ptr<FakeBluetooth> fake = std::make_shared<FakeBluetooth>();
};

}  // namespace QuorloQ5::testing
