// QuorloPlatform's store and font reader (what storageGet, storageSet and readBundledFont do before
// they settle) against the same work done with bare system calls in the same run. The ratios are
// printed at the end (the Base64 codec against a library is bridge_bench's).
//   storageGet: open + fstat + read + close;  storageSet: write + fsync + rename of a new file;
//   readBundledFont: open + fstat + read + close + Base64 encode by modp_b64.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/reference_base64.h"
#include "platform/bundled_font.h"
#include "platform/platform_files.h"
#include "platform/storage.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kMegabyte = 1 << 20;

std::string RandomText(size_t n) {
  std::mt19937 random(1);
  std::string text(n, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// The store and the font live in folders of their own for the run.
struct Setup {
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "pandrel-bench-XXXXXX").string();
    store = ::mkdtemp(pattern.data());
    ::setenv("LOCALAPPDATA", store.c_str(), 1);
    fs::create_directories(store / "Pandrel");
    fonts = fs::path(pandrel::platform::ApplicationDirectory()) / "Fonts";
    fs::create_directories(fonts);
    std::ofstream(fonts / "pandrel-bench.fnt1", std::ios::binary) << RandomText(kMegabyte);
  }
  ~Setup() {
    fs::remove_all(store);
    fs::remove(fonts / "pandrel-bench.fnt1");
  }
  fs::path store, fonts;
};
Setup* g_setup = nullptr;

std::string BareRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  ::fstat(fd, &status);
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

void BareWrite(const std::string& pending, const std::string& entry, const std::string& value) {
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  benchmark::DoNotOptimize(::write(fd, value.data(), value.size()));
  ::fsync(fd);
  ::close(fd);
  ::rename(pending.c_str(), entry.c_str());
}

// Runs Pandrel's way and the bare way in turn, each iteration, so that drift and disk noise fall on
// both alike; the counters hold each one's mean time and their ratio.
template <class Pandrel, class Bare>
void Pair(benchmark::State& state, Pandrel&& pandrel, Bare&& bare) {
  using Clock = std::chrono::steady_clock;
  Clock::duration pandrelTime{}, bareTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare();
    auto t1 = Clock::now();
    pandrel();
    auto t2 = Clock::now();
    bareTime += t1 - t0;
    pandrelTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bareTime).count() / n;
  state.counters["pandrel_us"] = std::chrono::duration<double, std::micro>(pandrelTime).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(pandrelTime) / std::chrono::duration<double>(bareTime);
}

void StorageGet(benchmark::State& state) {
  const std::string value = RandomText(static_cast<size_t>(state.range(0)));
  pandrel::platform::WriteEntry("get", value);
  const std::string bare = (g_setup->store / "Pandrel/bare-get.dat").string();
  std::ofstream(bare, std::ios::binary) << value;
  Pair(
      state, [] { benchmark::DoNotOptimize(pandrel::platform::ReadEntry("get")); },
      [&] { benchmark::DoNotOptimize(BareRead(bare)); });
}

void StorageSet(benchmark::State& state) {
  const std::string value = RandomText(static_cast<size_t>(state.range(0)));
  const std::string pending = (g_setup->store / "Pandrel/bare-set.tmp").string();
  const std::string entry = (g_setup->store / "Pandrel/bare-set.dat").string();
  Pair(
      state, [&] { benchmark::DoNotOptimize(pandrel::platform::WriteEntry("set", value)); },
      [&] { BareWrite(pending, entry, value); });
}

void ReadBundledFont1MB(benchmark::State& state) {
  const std::string bare = (g_setup->fonts / "pandrel-bench.fnt1").string();
  Pair(
      state,
      [] {
        benchmark::DoNotOptimize(pandrel::platform::ReadBundledFont(
            pandrel::platform::ApplicationDirectory() + "/Fonts", "pandrel-bench"));
      },
      [&] {
        const std::string bytes = BareRead(bare);
        benchmark::DoNotOptimize(pandrel::bench::ReferenceBase64Encode(
            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      });
}

BENCHMARK(StorageGet)->Arg(100)->Arg(100 * 1024);
BENCHMARK(StorageSet)->Arg(100)->Arg(100 * 1024)->MinTime(2);
BENCHMARK(ReadBundledFont1MB);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) runs_.push_back(run);
  }
  void Finalize() override {
    auto& out = GetOutputStream();
    out << "\nPandrel against the bare system calls, from this run:\n";
    for (const Run& run : runs_) {
      const std::string name = run.benchmark_name();
      if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
        const double limit = name.rfind("ReadBundledFont", 0) == 0 ? 1.2 : 1.5;
        out << "  " << name << ": " << ratio->second.value << " times the bare way (at most "
            << limit << ") " << (ratio->second.value <= limit ? "ok" : "OVER") << "\n";
      }
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
