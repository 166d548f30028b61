// In the real-stack guest: writes per second without and with response on "rxtx" (each echo
// received) and notifications per second from the peripheral's flood, through QuorloBle + the
// BlueZ implementation in the test host, as bleak_bench.py measures bleak. Argument: the
// peripheral's executable. The last line is "pandrel COMMANDS REQUESTS NOTIFICATIONS" (per second).
#include <cstdio>
#include <set>

#include "tests/integration/module_harness.h"
#include "tests/realstack/realstack_support.h"

namespace {

using namespace pandrel::integration;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 2000, kCommands = 400, kRequests = 150;

int Fail(const char* what) {
  std::fprintf(stderr, "module_bench: %s\n", what);
  return 1;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: module_bench PERIPHERAL");
  PeripheralProcess peripheral;
  // The flood starts when notifications on 0x1F1F are switched on, that is during connect.
  if (!peripheral.Start(argv[1],
                        {"--flood", std::to_string(kFlood), "--battery-interval-ms", "0"})) {
    return Fail("the peripheral did not start");
  }
  ModuleHarness module(RealStackOptions());
  if (!ScanFor(module, peripheral.id)) return Fail("no onScanResult for the peripheral");
  module.host.ClearEvents();
  std::thread connect([&] {
    if (!ConnectWithRetries(module, peripheral.id))
      std::fprintf(stderr, "module_bench: connect failed\n");
  });
  // From the first notified value to the last, since the flood begins inside connect.
  if (!module.host.WaitForEvents("onNotify", 1, 300s)) {
    connect.join();
    return Fail("no notification");
  }
  const auto floodStart = Clock::now();
  const bool flooded = module.host.WaitForEvents("onNotify", kFlood, 120s);
  const double notifications = (kFlood - 1) / Seconds(floodStart);
  connect.join();
  if (!flooded) return Fail("flood values lost");
  std::set<uint32_t> sequence;
  size_t outOfPlace = 0;
  const auto values = module.Notified("rxtx");
  for (size_t i = 0; i < values.size() && i < static_cast<size_t>(kFlood); ++i) {
    const uint32_t n =
        values[i][0] | values[i][1] << 8 | values[i][2] << 16 | uint32_t(values[i][3]) << 24;
    sequence.insert(n);
    if (n != i) ++outOfPlace;
  }
  if (sequence.size() != static_cast<size_t>(kFlood) || *sequence.rbegin() != kFlood - 1) {
    return Fail("flood values lost or repeated");
  }
  std::printf("pandrel: %zu of %d flood values out of place\n", outOfPlace, kFlood);

  double rates[2] = {};
  size_t expected = values.size();
  for (int kind = 0; kind < 2; ++kind) {
    const bool withResponse = kind == 1;
    const int count = withResponse ? kRequests : kCommands;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      Bytes value(20, 0);
      for (int b = 0; b < 4; ++b) value[b] = static_cast<uint8_t>(i >> (8 * b));
      if (!module.WriteRxTx(value, withResponse)) return Fail("a write failed");
    }
    expected += count;
    if (!module.host.WaitForEvents("onNotify", expected, 120s)) return Fail("echoes lost");
    rates[kind] = count / Seconds(start);
  }
  module.Null("disconnect");
  std::printf("pandrel %.1f %.1f %.1f\n", rates[0], rates[1], notifications);
  return 0;
}
