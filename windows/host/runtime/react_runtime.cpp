#include "host/runtime/react_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>

#include "host/runtime/prelude.h"
#include "support/debug_log.h"

namespace pandrel::host::runtime {
namespace {

// How long the UI thread waits for a call's answer before going back to its loop.
constexpr std::chrono::microseconds kAnswerPatience{200};
// How long the idle module thread looks for the next call before it sleeps: a little CPU after
// each call for no wake-up latency on the next one.
constexpr std::chrono::microseconds kModuleThreadSpin{1000};

// The modules' UI dispatcher.
class PageDispatcher final : public react::IReactDispatcher {
 public:
  explicit PageDispatcher(std::shared_ptr<Page> page) : page_(std::move(page)) {}
  void Post(react::ReactDispatcherCallback callback) override { page_->Post(std::move(callback)); }

 private:
  std::shared_ptr<Page> page_;
};

// A console message or uncaught error of the page, "level\nsource\ntext" as the prelude sends it
// while the host's log is on. Every byte is the page's: an unknown level is dropped, and the rest
// goes to the log only as printable text of bounded size.
void LogPageMessage(std::string_view payload) {
  if (!support::DebugLogOn(support::kLogHost)) return;
  const size_t levelEnd = payload.find('\n');
  const size_t sourceEnd =
      levelEnd == std::string_view::npos ? levelEnd : payload.find('\n', levelEnd + 1);
  if (sourceEnd == std::string_view::npos) return;
  const std::string_view level = payload.substr(0, levelEnd);
  constexpr std::string_view kLevels[] = {
      "log", "info", "warn", "error", "debug", "uncaught", "unhandledrejection"};
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) return;
  const std::string source =
      support::Printable(payload.substr(levelEnd + 1, sourceEnd - levelEnd - 1), 500);
  const std::string text = support::Printable(payload.substr(sourceEnd + 1), 4000);
  PANDREL_DEBUG(support::kLogHost, "page %.*s%s%s: %s", static_cast<int>(level.size()),
                level.data(), source.empty() ? "" : " at ", source.c_str(), text.c_str());
}

}  // namespace

std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", random());
    token += part;
  }
  return token;
}

ReactRuntime::ReactRuntime(std::shared_ptr<Page> page, Config config, Callbacks callbacks)
    : page_(std::move(page)),
      config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      outbox_(std::make_shared<Outbox>(page_)),
      moduleThread_("ReactRuntime", kModuleThreadSpin) {}

ReactRuntime::~ReactRuntime() {
  alive_->Close();
  Stop();
}

void ReactRuntime::StartInstance() {
  if (stopped_) return;
  const uint64_t generation = ++generation_;
  outbox_->Hold();
  token_ = RandomToken();
  moduleThread_.Post([this, generation] {
    if (stopped_) return;
    instance_.reset();
    instance_ = std::make_unique<ReactInstance>(generation, config_.providers, outbox_,
                                                std::make_shared<PageDispatcher>(page_));
    instanceGeneration_ = generation;
    page_->Post([this, alive = alive_, generation, table = instance_->ModuleTable()] {
      support::Inside inside(*alive);
      if (!inside || stopped_ || generation != generation_) return;
      callbacks_.loadPage(PreludeScript({token_, config_.component, config_.bundleUrl, table,
                                         support::DebugLogOn(support::kLogHost)}));
    });
  });
}

void ReactRuntime::ReleaseInstance() {
  if (stopped_) return;
  ++generation_;  // nothing of the old page is answered any more
  outbox_->Hold();
  token_.clear();
  moduleThread_.Post([this] { instance_.reset(); });
}

void ReactRuntime::OnMessage(std::string_view message) {
  if (stopped_ || token_.empty()) return;
  if (message.size() <= token_.size() || message.substr(0, token_.size()) != token_) return;
  const char kind = message[token_.size()];
  std::string payload(message.substr(token_.size() + 1));
  switch (kind) {
    case 'c':
      moduleThread_.Post([this, generation = generation_, payload = std::move(payload)] {
        if (instance_ && instanceGeneration_ == generation) instance_->HandleCalls(payload);
      });
      outbox_->FlushSoon(kAnswerPatience);
      break;
    case 'r':
      outbox_->Open(generation_);
      break;
    case 'l':
      callbacks_.bundleFailed({false, {}});
      break;
    case 'f':
      callbacks_.bundleFailed({true, payload});
      break;
    case 'd':
      LogPageMessage(payload);
      break;
    default:
      break;
  }
}

void ReactRuntime::Stop() {
  if (stopped_.exchange(true)) return;
  outbox_->Close();
  moduleThread_.RunSync([this] { instance_.reset(); });
}

}  // namespace pandrel::host::runtime
