// One React instance on the module thread: the module objects made from the package providers, and
// the dispatch of the page's calls to them. Created, used and destroyed on the module thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/react_host.h"
#include "host/runtime/outbox.h"

namespace pandrel::host::runtime {

class ReactInstance {
 public:
  // Invokes every provider and runs each module's initializers. A module whose provider or
  // initializer throws is left out (one line on stderr).
  ReactInstance(uint64_t generation,
                const std::vector<std::shared_ptr<react::IReactPackageProvider>>& providers,
                std::shared_ptr<Outbox> outbox,
                std::shared_ptr<react::IReactDispatcher> uiDispatcher);
  ~ReactInstance();
  ReactInstance(const ReactInstance&) = delete;
  ReactInstance& operator=(const ReactInstance&) = delete;

  // {"Module": ["method", ...], ...} as a JavaScript expression, in the order modules were added.
  std::string ModuleTable() const;

  // Calls from the page, one per line, each [callId, "Module", "method", [arguments...]]. Each
  // settlement goes to the outbox as [callId, 1 (resolved) or 0 (rejected), [value]].
  void HandleCalls(std::string_view calls);

 private:
  struct Module;
  class Context;
  class ModuleBuilder;
  void HandleCall(std::string_view message);
  void Reject(int64_t callId, std::string_view message);
  react::MethodResultCallback Settler(int64_t callId, bool resolved) const;

  uint64_t generation_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<react::IReactContext> context_;
  std::vector<std::unique_ptr<Module>> modules_;
};

}  // namespace pandrel::host::runtime
