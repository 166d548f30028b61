// QuorloBle's own cost on its two hot paths, through the test host and the fake platform:
// notifications from the platform's handler call to the recorded "onNotify" event, and writeRxTx
// calls from the JS call to the settled promise. Each is measured against a floor that does the
// same host and platform operations with a pass-through in place of the module, in the same run;
// the module's share of the total must stay under 20 %.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ble/quorlo_ble.h"
#include "support/base64.h"
#include "tests/ble/fake_bluetooth.h"
#include "tests/bridge/test_host.h"

namespace {

using pandrel::ble::fake::FakeBluetooth;
using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;

constexpr uint64_t kAddress = 0xC0FFEE123456;
constexpr uint64_t kFloorAddress = 0xF100F100F100;
const std::string kId = "C0FFEE123456";
constexpr size_t kValueSize = 20;  // a typical command or answer
constexpr int kWriteBatch = 256;
constexpr int kNotifyBatch = 1000;

std::vector<uint8_t> Value() {
  std::vector<uint8_t> value(kValueSize);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 37 + 11);
  return value;
}

// The module's Q5, and a second one for the floor to open.
std::shared_ptr<FakeBluetooth> FakeWithQ5s() {
  auto fake = std::make_shared<FakeBluetooth>();
  for (uint64_t address : {kAddress, kFloorAddress}) {
    fake->SetDevice(
        {address,
         "Q5",
         {pandrel::ble::fake::ServiceData{{{"rxtx", pandrel::ble::Uuid::FromShort(0x1F1F)},
                                           {"ota", pandrel::ble::Uuid::FromShort(0x331F)}}}}});
  }
  return fake;
}

// The rxtx characteristic of a device, opened straight from the platform.
std::shared_ptr<pandrel::ble::GattCharacteristic> OpenRxTx(FakeBluetooth& fake, uint64_t address) {
  auto wait = [](auto async) {
    while (!async.IsDone()) std::this_thread::yield();
    return async.Get();
  };
  auto device = wait(fake.FromBluetoothAddressAsync(address));
  auto services = wait(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
  auto found = wait(
      services.services.at(0)->GetCharacteristicsAsync(pandrel::ble::BluetoothCacheMode::Uncached));
  return found.characteristics.at(0);
}

// In place of the module: writes a value decoded beforehand, and settles back on the module
// thread when the platform completes, as a task would.
struct PassThrough {
  static void RegisterMembers(react::ModuleRegistrar<PassThrough>& r) {
    r.Method("writeRxTx", &PassThrough::writeRxTx);
  }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
  void writeRxTx(std::string, bool, react::ReactPromise<bool> result) {
    auto write = characteristic->WriteValueWithResultAsync(
        value, pandrel::ble::GattWriteOption::WriteWithoutResponse);
    write.OnDone([write, result, executor = pandrel::support::Executor::Current()]() mutable {
      executor->Post([write, result]() mutable {
        result.Resolve(write.Get().status == pandrel::ble::GattCommunicationStatus::Success);
      });
    });
  }
  static inline std::shared_ptr<pandrel::ble::GattCharacteristic> characteristic;
  static inline std::vector<uint8_t> value;
};

// Module and floor run in alternating batches, so the machine's other load falls on both alike.
class Alternation {
 public:
  template <class Module, class Floor>
  void Round(Module module, Floor floor) {
    module_ += Time(module);
    floor_ += Time(floor);
  }
  void Report(benchmark::State& state, double itemsPerBatch) const {
    const double batches = static_cast<double>(state.iterations());
    state.counters["module_per_s"] = itemsPerBatch * batches / module_;
    state.counters["floor_per_s"] = itemsPerBatch * batches / floor_;
    state.counters["module_share_pct"] = 100.0 * (module_ - floor_) / module_;
  }

 private:
  template <class F>
  static double Time(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double module_ = 0, floor_ = 0;
};

void Notifications(benchmark::State& state) {
  auto fake = FakeWithQ5s();
  react::testing::TestHost host;
  host.Load<QuorloQ5::QuorloBle>(fake);
  if (!host.CallAndWait("connect", JSValue{JSValueArray{kId}}).value.AsBoolean())
    state.SkipWithError("no connect");
  // The floor: the same platform delivery and the same event, emitted straight to the host.
  auto context = host.Context();
  const auto value = Value();
  const JSValueObject payload{{"base64", pandrel::support::Base64Encode(value)},
                              {"channel", "rxtx"}};
  OpenRxTx(*fake, kFloorAddress)->AddValueChangedHandler([&](std::span<const uint8_t>) {
    context->EmitJSEvent(react::kEventEmitterName, "onNotify", [&](react::IJSValueWriter& writer) {
      react::WriteObject(writer, payload);
    });
  });
  Alternation alternation;
  for (auto _ : state) {
    alternation.Round(
        [&] {
          for (int i = 0; i < kNotifyBatch; ++i) fake->Notify(kAddress, "rxtx", value);
        },
        [&] {
          for (int i = 0; i < kNotifyBatch; ++i) fake->Notify(kFloorAddress, "rxtx", value);
        });
    host.ClearEvents();
  }
  alternation.Report(state, kNotifyBatch);
  state.SetItemsProcessed(state.iterations() * 2 * kNotifyBatch);
  host.Release();
}
BENCHMARK(Notifications)->UseRealTime();

void WritesOf(react::testing::TestHost& host, FakeBluetooth& fake, const JSValue& args) {
  std::vector<react::testing::Call> calls;
  calls.reserve(kWriteBatch);
  for (int i = 0; i < kWriteBatch; ++i) calls.push_back(host.Invoke("writeRxTx", args));
  for (const auto& call : calls)
    if (!call->Wait() || !call->Wait()->value.AsBoolean()) std::abort();  // a write went wrong
  fake.ClearLog();
}

void WriteRxTx(benchmark::State& state) {
  auto fake = FakeWithQ5s();
  react::testing::TestHost host;
  host.Load<QuorloQ5::QuorloBle>(fake);
  if (!host.CallAndWait("connect", JSValue{JSValueArray{kId}}).value.AsBoolean())
    state.SkipWithError("no connect");
  PassThrough::characteristic = OpenRxTx(*fake, kFloorAddress);
  PassThrough::value = Value();
  react::testing::TestHost floorHost;
  floorHost.Load<PassThrough>();
  const JSValue args{JSValueArray{pandrel::support::Base64Encode(Value()), false}};
  Alternation alternation;
  for (auto _ : state)
    alternation.Round([&] { WritesOf(host, *fake, args); },
                      [&] { WritesOf(floorHost, *fake, args); });
  alternation.Report(state, kWriteBatch);
  state.SetItemsProcessed(state.iterations() * 2 * kWriteBatch);
  floorHost.Release();
  host.Release();
  PassThrough::characteristic.reset();
}
BENCHMARK(WriteRxTx)->UseRealTime();

// Prints each path's rates and the module's share of the time per item, from this run.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  ShareReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double share = run.counters.at("module_share_pct");
      char line[200];
      std::snprintf(line, sizeof line,
                    "%s: module %.0f/s, floor %.0f/s, module's share %.1f %% (limit 20 %%)\n",
                    run.run_name.function_name.c_str(), run.counters.at("module_per_s").value,
                    run.counters.at("floor_per_s").value, share);
      GetOutputStream() << line;
      if (share >= 20.0) allUnder_ = false;
    }
  }
  bool AllUnderLimit() const { return allUnder_; }

 private:
  bool allUnder_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.AllUnderLimit() ? 0 : 1;
}
