// The UI thread's executor: work posted from any thread runs later on the GTK main loop.
#pragma once

#include <functional>

#include "support/task.h"

namespace pandrel::host::webkit {

class MainLoopExecutor final : public support::Executor {
 public:
  void Post(std::function<void()> work) override;
};

}  // namespace pandrel::host::webkit
