// A page for the runtime without GTK or WebKit: a thread of its own stands in for the UI thread,
// and every script the runtime evaluates is kept, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/runtime/page.h"
#include "support/task.h"

namespace pandrel::host::runtime::testing {

class FakePage final : public Page {
 public:
  void Evaluate(const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts_ += script;
    changed_.notify_all();
  }
  void Post(std::function<void()> work) override { ui_.Post(std::move(work)); }

  // Runs `work` on the stand-in UI thread and waits for it.
  void OnUi(const std::function<void()>& work) { ui_.RunSync(work); }

  // The scripts so far as one, however the outbox happened to batch them, once `text` is among
  // them (or after 5 s).
  std::string WaitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return scripts_.find(text) != std::string::npos; });
    std::string joined = scripts_;
    const std::string seam = "]);__pandrelHost.deliver([";
    for (size_t at; (at = joined.find(seam)) != std::string::npos;)
      joined.replace(at, seam.size(), ",");
    return joined;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string scripts_;
  support::ExecutorThread ui_{"FakePage"};
};

}  // namespace pandrel::host::runtime::testing
