// The UI thread's executor: work posted from any thread runs later on the GTK main loop.
#pragma once

#include <functional>

#include "bridge/react_host.h"
#include "support/task.h"

namespace pandrel::host::webkit {

class MainLoopExecutor final : public support::Executor {
 public:
  void Post(std::function<void()> work) override;
};

// The module context's UI dispatcher.
class MainLoopDispatcher final : public react::IReactDispatcher {
 public:
  void Post(react::ReactDispatcherCallback callback) override { executor_.Post(std::move(callback)); }

 private:
  MainLoopExecutor executor_;
};

}  // namespace pandrel::host::webkit
