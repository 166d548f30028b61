// An in-process React host for tests: modules run on a module thread of their own, as in the real
// host; calls take JS values, settlements and events come back as JS values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/js_value.h"
#include "bridge/module.h"
#include "bridge/react_host.h"
#include "support/task.h"

namespace react::testing {

using namespace std::chrono_literals;

struct Settlement {
  bool resolved = false;  // false: rejected
  JSValue value;          // the single element of the written array
  std::thread::id thread;
};

// One JS call: the settlement the host saw, and how many times a callback was invoked.
class CallRecord {
 public:
  std::optional<Settlement> Wait(std::chrono::milliseconds timeout = 5s) const;
  bool IsSettled() const;
  int CallbackCount() const;

 private:
  friend class TestHost;
  void Settle(bool resolved, const std::shared_ptr<IJSValueWriter>& writer);
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::optional<Settlement> settlement_;
  int callbacks_ = 0;
};
using Call = std::shared_ptr<CallRecord>;

struct Event {
  std::string emitter;
  std::string name;
  JSValue payload;
  std::thread::id thread;
};

// What the module builder received, in order: "init" for initializers, "method:<name>:<kind>".
using Registration = std::vector<std::string>;

// A module's registration as the registrar makes it: its events' initializers (none or more), then
// one or more methods, each returning a promise, then the module's own Initialize.
inline bool IsEventsThenPromiseMethodsThenInit(const Registration& r) {
  size_t i = 0;
  while (i < r.size() && r[i] == "init") ++i;
  const size_t methods = i;
  while (i < r.size() && r[i].starts_with("method:") && r[i].ends_with(":3")) ++i;
  return i > methods && i + 1 == r.size() && r.back() == "init";
}

class TestHost {
 public:
  explicit TestHost(bool withUiDispatcher = true);
  ~TestHost();

  // Invokes the provider on the module thread and runs the module's initializers there.
  void Load(const ReactModuleProvider& provider);
  // The module made with `args`, the services it is handed.
  template <class M, class... Args>
  M& Load(Args... args) {
    Load(MakeModuleProvider<M>(std::move(args)...));
    return static_cast<ReactNonAbiValue<M>&>(*module_).Value();
  }
  // Releases the module on the module thread, as the host does at the end of a React instance.
  void Release();

  // Invokes a method's delegate on the module thread with the given argument array (or any value).
  Call Invoke(const std::string& method, JSValue arguments = JSValueArray{});
  // Invoke and wait for the settlement; fails the test if there is none in time.
  Settlement CallAndWait(const std::string& method, JSValue arguments = JSValueArray{},
                         std::chrono::milliseconds timeout = 5s);

  std::vector<Event> Events() const;
  std::vector<Event> EventsNamed(std::string_view name) const;
  // Waits until at least `count` events named `name` have arrived.
  bool WaitForEvents(std::string_view name, size_t count,
                     std::chrono::milliseconds timeout = 5s) const;
  // Waits until `seen` holds for the events so far.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& seen,
                 std::chrono::milliseconds timeout = 5s) const;
  void ClearEvents();

  const Registration& Registered() const noexcept { return registration_; }
  pandrel::support::ExecutorThread& ModuleThread() noexcept { return moduleThread_; }
  pandrel::support::ExecutorThread& UIThread() noexcept { return uiThread_; }
  std::shared_ptr<IReactContext> Context() const noexcept { return context_; }

 private:
  class HostContext;
  class Builder;
  pandrel::support::ExecutorThread uiThread_{"TestHost"};
  pandrel::support::ExecutorThread moduleThread_{"TestHost"};
  std::shared_ptr<IReactContext> context_;
  std::shared_ptr<IReactNonAbiValue> module_;
  std::vector<std::pair<std::string, MethodDelegate>> methods_;
  Registration registration_;
  mutable std::mutex eventsMutex_;
  mutable std::condition_variable eventArrived_;
  std::vector<Event> events_;
  std::map<std::string, size_t, std::less<>> eventCounts_;
};

}  // namespace react::testing
