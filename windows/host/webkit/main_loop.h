// The UI thread's executor: work posted from any thread runs later on the GTK main loop.
#pragma once

#include <functional>

#include "task.h"

namespace pandrel::webkit {

class MainLoopExecutor final : public Executor {
 public:
  void Post(std::function<void()> work) override;
};

}  // namespace pandrel::webkit
