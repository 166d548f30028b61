// React instances for one page, without GTK or WebKit: the module thread, the outbox, the current
// instance, and the page's messages. Everything here is called on the page's UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/react_host.h"
#include "host/runtime/outbox.h"
#include "host/runtime/page.h"
#include "host/runtime/react_instance.h"
#include "support/liveness.h"
#include "support/task.h"

namespace pandrel::host::runtime {

// 128 random bits as hexadecimal: what a page must know to be listened to.
std::string RandomToken();

class ReactRuntime {
 public:
  struct Config {
    std::vector<std::shared_ptr<react::IReactPackageProvider>> providers;
    std::string component;  // the root component's name
    std::string bundleUrl;  // the bundle's script, relative to the page
  };
  // Why the bundle did not start: it could not be loaded, or it threw (`error` says what).
  struct BundleFailure {
    bool loaded;
    std::string error;
  };
  struct Callbacks {
    // Load a fresh page that runs `prelude` at document start.
    std::function<void(const std::string& prelude)> loadPage;
    std::function<void(const BundleFailure&)> bundleFailed;
  };

  ReactRuntime(std::shared_ptr<Page> page, Config config, Callbacks callbacks);
  ~ReactRuntime();  // Stop, then the module thread ends
  ReactRuntime(const ReactRuntime&) = delete;
  ReactRuntime& operator=(const ReactRuntime&) = delete;

  // A new React instance: the current one and its modules are released first (no stop call), then
  // new module objects are made on the module thread, then a fresh page is loaded with a new token.
  void StartInstance();
  // The page is gone (its process ended): the current instance and its modules are released now,
  // without waiting for a new page.
  void ReleaseInstance();
  // A message from the page's "pandrel" handler. Only the current page knows the token; anything
  // else is ignored.
  void OnMessage(std::string_view message);
  // Nothing more reaches the page; the instance's modules are released on the module thread, in
  // the order they were made, before this returns. Later calls do nothing.
  void Stop();

 private:
  const std::shared_ptr<Page> page_;
  const Config config_;
  const Callbacks callbacks_;
  const std::shared_ptr<Outbox> outbox_;
  uint64_t generation_ = 0;
  std::string token_;
  std::atomic<bool> stopped_{false};
  // For work posted to the UI thread.
  std::shared_ptr<support::Liveness> alive_ = std::make_shared<support::Liveness>();
  // Module thread only.
  std::unique_ptr<ReactInstance> instance_;
  uint64_t instanceGeneration_ = 0;
  // Last, so that it stops (running what is queued) before the members its work uses go.
  support::ExecutorThread moduleThread_;
};

}  // namespace pandrel::host::runtime
