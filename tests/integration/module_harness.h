// QuorloBle in the test host over the BlueZ implementation, seen as JavaScript sees it: calls
// that settle, events that arrive. Used against the sim on a private bus and against the real
// Bluetooth stack in the guest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ble/bluez/bluez_platform.h"
#include "ble/quorlo_ble.h"
#include "support/base64.h"
#include "tests/bridge/test_host.h"

namespace pandrel::integration {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;

inline JSValueObject ConnectionState(bool connected, const std::string& id,
                                     const std::string& name) {
  return {{"connected", connected}, {"id", id}, {"name", name}};
}

class ModuleHarness {
 public:
  explicit ModuleHarness(pandrel::ble::bluez::Options options)
      : platform(pandrel::ble::bluez::CreatePlatform(options)) {
    host.Load<QuorloQ5::QuorloBle>(platform);
  }
  // The module first, then the platform, on this thread (its release waits for the links).
  ~ModuleHarness() {
    EXPECT_TRUE(host.EventsNamed("onLog").empty());
    host.Release();
  }
  ModuleHarness(const ModuleHarness&) = delete;
  ModuleHarness& operator=(const ModuleHarness&) = delete;

  // A method that must resolve with a boolean within `timeout`; false (and a test failure) when it
  // rejects, resolves otherwise or does not settle.
  bool Boolean(const std::string& method, JSValueArray args,
               std::chrono::milliseconds timeout = 30s) {
    return BooleanOf(method, host.Invoke(method, JSValue{std::move(args)}), timeout);
  }
  static bool BooleanOf(const std::string& method, const react::testing::Call& call,
                        std::chrono::milliseconds timeout = 30s) {
    auto settlement = call->Wait(timeout);
    if (!settlement) {
      ADD_FAILURE() << method << " did not settle";
      return false;
    }
    if (!settlement->resolved || settlement->value.Type() != react::JSValueType::Boolean) {
      ADD_FAILURE() << method << " did not resolve with a boolean";
      return false;
    }
    return settlement->value.AsBoolean();
  }
  // A method that resolves with null.
  void Null(const std::string& method, JSValueArray args = {}) {
    auto settlement = host.CallAndWait(method, JSValue{std::move(args)}, 30s);
    EXPECT_TRUE(settlement.resolved && settlement.value.IsNull()) << method;
  }

  // The module told the application that the platform ended its scan, with these words.
  void ExpectScanStopped(const std::string& message) {
    ASSERT_TRUE(host.WaitForEvents("onScanStopped", 1));
    const auto events = Payloads("onScanStopped");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].AsObject().at("message").AsString(), message);
  }

  // A scan the platform ended stays off until started again. Until the module has BlueZ's news of
  // the adapter back, startScan rejects at once, so this waits on the module's answers.
  void StartScanAgain() {
    for (int attempt = 0;; ++attempt) {
      auto settlement = host.CallAndWait("startScan", JSValue{JSValueArray{}}, 30s);
      if (settlement.resolved) return;
      ASSERT_LT(attempt, 10000) << settlement.value.AsString();
    }
  }

  bool Connect(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    return Boolean("connect", {id}, timeout);
  }
  react::testing::Call WriteRxTxCall(const Bytes& bytes, bool withResponse) {
    return host.Invoke("writeRxTx",
                       JSValueArray{pandrel::support::Base64Encode(bytes), withResponse});
  }
  bool WriteRxTx(const Bytes& bytes, bool withResponse) {
    return BooleanOf("writeRxTx", WriteRxTxCall(bytes, withResponse));
  }
  bool WriteOta(const Bytes& bytes) {
    return Boolean("writeOta", {pandrel::support::Base64Encode(bytes)});
  }

  std::vector<JSValue> Payloads(std::string_view event) const {
    std::vector<JSValue> payloads;
    for (const auto& e : host.EventsNamed(event)) payloads.push_back(e.payload);
    return payloads;
  }
  // The values notified on `channel`, decoded, in the order of their events.
  std::vector<Bytes> Notified(const std::string& channel) const {
    std::vector<Bytes> values;
    for (const auto& p : Payloads("onNotify")) {
      const auto& object = p.AsObject();
      if (object.at("channel").AsString() != channel) continue;
      auto bytes = pandrel::support::Base64Decode(object.at("base64").AsString());
      EXPECT_TRUE(bytes.has_value());
      values.push_back(bytes.value_or(Bytes{}));
    }
    return values;
  }
  bool WaitForNotified(const std::string& channel, size_t count,
                       std::chrono::milliseconds timeout = 10s) const {
    return host.WaitUntil(
        [&](const std::vector<react::testing::Event>& events) {
          size_t seen = 0;
          for (const auto& e : events)
            if (e.name == "onNotify" && e.payload.AsObject().at("channel").AsString() == channel)
              ++seen;
          return seen >= count;
        },
        timeout);
  }

  std::shared_ptr<pandrel::ble::BluetoothPlatform> platform;
  react::testing::TestHost host;
};

// With a scan start that BlueZ answers only after about 5 s, on a connected module: every other
// call answers at once, and startScan resolves once the start is answered.
inline void ExpectASlowScanStartHoldsUpNoOtherCall(ModuleHarness& module, const std::string& id) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto scan = module.host.Invoke("startScan");
  // Each settles while the scan start is still unanswered.
  auto meanwhile = [&](const char* what, const std::function<void()>& call) {
    call();
    EXPECT_FALSE(scan->IsSettled()) << what;
  };
  meanwhile("setHighPriority", [&] { module.Null("setHighPriority", {true}); });
  meanwhile("writeRxTx", [&] { EXPECT_TRUE(module.WriteRxTx({1}, true)); });
  meanwhile("writeOta", [&] { EXPECT_TRUE(module.WriteOta({1})); });
  meanwhile("disconnect", [&] { module.Null("disconnect"); });
  meanwhile("connect", [&] { EXPECT_TRUE(module.Connect(id)); });
  EXPECT_FALSE(scan->IsSettled());
  auto settlement = scan->Wait(10s);
  ASSERT_TRUE(settlement);
  EXPECT_TRUE(settlement->resolved && settlement->value.IsNull());
  EXPECT_GE(Clock::now() - started, 4900ms);
}

// A scan stopped before BlueZ answered its start: startScan settles, and once the late start is
// answered the layer stops it again, so discovery ends off.
template <class Bus>
void ExpectStartScanThenStopScanLeavesDiscoveryOff(ModuleHarness& module, Bus& bus) {
  auto scan = module.host.Invoke("startScan");
  module.Null("stopScan");
  EXPECT_TRUE(scan->Wait(5s).has_value());
  EXPECT_TRUE(bus.WaitForProperty("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering", "false"));
}

}  // namespace pandrel::integration
