// Promise create and settle, argument reading of a typical call, and Base64 throughput against a
// fast maintained Base64 library (modp_b64) on the same bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/reference_base64.h"
#include "bridge/arguments.h"
#include "bridge/js_value.h"
#include "bridge/promise.h"
#include "support/base64.h"

namespace {

// The fixed seed gives the same bytes at every call, so each benchmark and its reference work on
// identical input.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 random(1);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The callbacks do nothing and the writer is shared by all iterations, which leaves the promise's
// own creation and settling as the measured work.
void PromiseCreateAndResolve(benchmark::State& state) {
  auto writer = std::make_shared<react::JSValueTreeWriter>();
  react::MethodResultCallback resolve = [](const auto&) {}, reject = [](const auto&) {};
  for (auto _ : state) {
    react::ReactPromise<bool> promise(writer, resolve, reject);
    promise.Resolve(true);
    benchmark::DoNotOptimize(writer->Result());
  }
}
BENCHMARK(PromiseCreateAndResolve);

void ReadTypicalCall(benchmark::State& state) {
  // writeRxTx("<20 bytes as Base64>", true)
  const react::JSValue args{
      react::JSValueArray{pandrel::support::Base64Encode(RandomBytes(20)), true}};
  // The argument tree is built once outside the loop; each iteration needs a new reader to begin
  // again at its start.
  for (auto _ : state) {
    react::JSValueTreeReader reader(args);
    auto parameters = react::ReadArguments<std::string, bool>(reader);
    benchmark::DoNotOptimize(parameters);
  }
}
BENCHMARK(ReadTypicalCall);

// 1048576 bytes; the reporter computes its rates from this same size.
constexpr size_t kMegabyte = 1 << 20;

void Base64Encode1MB(benchmark::State& state) {
  const auto bytes = RandomBytes(kMegabyte);
  for (auto _ : state) benchmark::DoNotOptimize(pandrel::support::Base64Encode(bytes));
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(Base64Encode1MB);

void ReferenceBase64Encode1MB(benchmark::State& state) {
  const auto bytes = RandomBytes(kMegabyte);
  for (auto _ : state) benchmark::DoNotOptimize(pandrel::bench::ReferenceBase64Encode(bytes));
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(ReferenceBase64Encode1MB);

void Base64Decode1MB(benchmark::State& state) {
  const std::string text = pandrel::support::Base64Encode(RandomBytes(kMegabyte));
  for (auto _ : state) benchmark::DoNotOptimize(pandrel::support::Base64Decode(text));
  // Counts the decoded bytes, not the 1398104 characters of text, so decoding and encoding rates
  // are comparable.
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(Base64Decode1MB);

void ReferenceBase64Decode1MB(benchmark::State& state) {
  const std::string text = pandrel::support::Base64Encode(RandomBytes(kMegabyte));
  for (auto _ : state) benchmark::DoNotOptimize(pandrel::bench::ReferenceBase64Decode(text));
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(ReferenceBase64Decode1MB);

// Prints each Base64 rate with the reference's from this run (each runs right before its
// reference).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Remembers our time for each name, and prints a comparison when the matching reference arrives:
  // "ReferenceBase64Encode1MB" loses its prefix and finds "Base64Encode1MB". Our benchmark must
  // therefore be registered before its reference.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const double seconds = run.GetAdjustedRealTime();
      if (name.rfind("Base64", 0) == 0) ours_[name] = seconds;
      if (name.rfind("ReferenceBase64", 0) != 0) continue;
      const std::string which = name.substr(std::string_view("Reference").size());
      // The stored time is per iteration in nanoseconds, the library's default unit, hence the
      // 1e-9. At 100000 ns the rate is 1048576 / 0.0001 s, about 10.5 GB/s. The ratio printed next
      // divides our time by the reference's, so below 1 means ours is faster.
      const double rate = kMegabyte / (ours_[which] * 1e-9) / 1e9;
      GetOutputStream() << "  " << which << ": " << rate << " GB/s, " << ours_[which] / seconds
                        << " times the time of the reference, " << pandrel::bench::kBase64Reference
                        << " (" << kMegabyte / (seconds * 1e-9) / 1e9 << " GB/s)\n";
    }
  }

 private:
  // Kept between calls of ReportRuns, because a benchmark and its reference can be reported in
  // separate calls.
  std::map<std::string, double> ours_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
