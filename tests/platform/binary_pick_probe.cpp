// binary_pick_probe FILE: QuorloPlatform.pickBinaryFile on FILE through the host runtime (a chooser
// that answers FILE, a page that keeps only the size of what it is given), then one line:
// "<peak RSS growth in bytes> <longest UI-thread task in ms, wall clock> <the same, on the CPU>
// <bytes handed to the page>". The page
// is handed the file's Base64 in parts, each in a UI-thread task of its own.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "host/runtime/react_runtime.h"
#include "platform/platform_services.h"
#include "platform/quorlo_platform.h"
#include "support/task.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024;
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

class AnsweringChooser final : public pandrel::platform::FileChooser {
 public:
  explicit AnsweringChooser(std::string path) : path_(std::move(path)) {}
  std::string ChooseFile(const std::vector<pandrel::platform::FileFilter>&) override {
    return path_;
  }

 private:
  std::string path_;
};

// The UI thread's stand-in: times every task, and of each script keeps only its size.
class MeasuringPage final : public pandrel::host::runtime::Page {
 public:
  void Evaluate(const std::string& script) override {
    std::lock_guard lock(mutex_);
    handed_ += script.size();
    if (script.starts_with("__pandrelHost.deliver([[1,1,")) answered_ = handed_;
    changed_.notify_all();
  }
  void Post(std::function<void()> work) override {
    ui_.Post([this, work = std::move(work)] {
      const auto start = Clock::now();
      const double cpuStart = ThreadCpuMs();
      work();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const double cpuMs = ThreadCpuMs() - cpuStart;
      std::lock_guard lock(mutex_);
      longest_ = std::max(longest_, ms);
      longestCpu_ = std::max(longestCpu_, cpuMs);
    });
  }
  void OnUi(const std::function<void()>& work) { ui_.RunSync(work); }
  size_t WaitForAnswer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_ != 0; });
    return answered_;
  }
  double Longest() {
    std::lock_guard lock(mutex_);
    return longest_;
  }
  double LongestCpu() {
    std::lock_guard lock(mutex_);
    return longestCpu_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t handed_ = 0;
  size_t answered_ = 0;  // what was handed over when the answer came
  double longest_ = 0, longestCpu_ = 0;
  pandrel::support::ExecutorThread ui_{"MeasuringPage"};
};

struct Platform final : react::IReactPackageProvider {
  explicit Platform(pandrel::platform::PlatformServices services) : services(std::move(services)) {}
  void CreatePackage(react::IReactPackageBuilder& builder) override {
    builder.AddTurboModule("QuorloPlatform",
                           react::MakeModuleProvider<QuorloQ5::QuorloPlatform>(services));
  }
  pandrel::platform::PlatformServices services;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: binary_pick_probe FILE\n");
    return 2;
  }
  auto page = std::make_shared<MeasuringPage>();
  std::promise<std::string> loaded;
  pandrel::host::runtime::ReactRuntime runtime(
      page,
      {{std::make_shared<Platform>(pandrel::platform::PlatformServices{
           .fileChooser = std::make_shared<AnsweringChooser>(argv[1])})},
       "QuorloQ5",
       "index.windows.bundle"},
      {[&](const std::string& prelude) { loaded.set_value(prelude); }, {}});
  page->OnUi([&] { runtime.StartInstance(); });
  const std::string prelude = loaded.get_future().get();
  const std::string key = "({token:\"";
  const std::string token = prelude.substr(prelude.rfind(key) + key.size(), 32);
  const long before = PeakRssBytes();
  page->OnUi([&] { runtime.OnMessage(token + "r"); });
  page->OnUi(
      [&] { runtime.OnMessage(token + "c" + R"([1,"QuorloPlatform","pickBinaryFile",[]])"); });
  const size_t handed = page->WaitForAnswer();
  page->OnUi([] {});
  std::printf("%ld %.1f %.1f %zu\n", PeakRssBytes() - before, page->Longest(), page->LongestCpu(),
              handed);
  page->OnUi([&] { runtime.Stop(); });
  return 0;
}
