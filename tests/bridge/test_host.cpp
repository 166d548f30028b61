/*
 * Runs a native module inside the test process. Load lets the provider register its methods and
 * initializers on the module thread, then runs those initializers; Invoke posts a call to the same
 * thread and returns a record that the method's resolve or reject callback fills in. Emitted
 * events collect in a list with its own mutex. Both sides signal condition variables, so a test
 * thread can block with a timeout until a result or event arrives. Release empties the method
 * table, so calls only succeed between Load and Release.
 */
#include "tests/bridge/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace react::testing {

std::optional<Settlement> CallRecord::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a call that settled earlier returns at once; a
  // timeout yields an empty optional.
  settled_.wait_for(lock, timeout, [this] { return settlement_.has_value(); });
  return settlement_;
}

bool CallRecord::IsSettled() const {
  std::lock_guard lock(mutex_);
  return settlement_.has_value();
}

int CallRecord::CallbackCount() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

// Every callback is counted but only the first one settles the call: a resolve followed by a
// reject leaves a count of 2 and the resolved result.
void CallRecord::Settle(bool resolved, const std::shared_ptr<IJSValueWriter>& writer) {
  // The static cast relies on the callback receiving a JSValueTreeWriter, such as the one Invoke
  // created.
  const JSValue& written = static_cast<JSValueTreeWriter&>(*writer).Result();
  std::lock_guard lock(mutex_);
  ++callbacks_;
  if (settlement_) return;
  JSValue value;
  if (written.Type() == JSValueType::Array && written.AsArray().size() == 1) {
    value = written.AsArray().front();
  } else {
    // This marks the test failed without returning, so the call still settles, with a default
    // value, and waiters wake.
    ADD_FAILURE() << "a settlement must write an array of one element";
  }
  settlement_ = Settlement{resolved, std::move(value), std::this_thread::get_id()};
  settled_.notify_all();
}

class TestHost::HostContext final : public IReactContext {
 public:
  HostContext(TestHost& host, bool withUiDispatcher) : host_(host) {
    if (withUiDispatcher) dispatcher_ = std::make_shared<Dispatcher>(host.uiThread_);
  }
  void EmitJSEvent(std::string_view emitterName, std::string_view eventName,
                   const JSValueArgWriter& argWriter) override {
    // The payload is written before the lock is taken, so the module's argWriter never runs under
    // eventsMutex_.
    JSValueTreeWriter writer;
    argWriter(writer);
    std::lock_guard lock(host_.eventsMutex_);
    host_.events_.push_back(Event{std::string(emitterName), std::string(eventName),
                                  writer.TakeResult(), std::this_thread::get_id()});
    ++host_.eventCounts_[std::string(eventName)];
    host_.eventArrived_.notify_all();
  }
  std::shared_ptr<IReactDispatcher> UIDispatcher() override { return dispatcher_; }

 private:
  struct Dispatcher final : IReactDispatcher {
    explicit Dispatcher(pandrel::support::ExecutorThread& thread) : thread(thread) {}
    void Post(ReactDispatcherCallback callback) override { thread.Post(std::move(callback)); }
    pandrel::support::ExecutorThread& thread;
  };
  TestHost& host_;
  std::shared_ptr<IReactDispatcher> dispatcher_;
};

class TestHost::Builder final : public IReactModuleBuilder {
 public:
  explicit Builder(TestHost& host) : host_(host) {}
  void AddInitializer(InitializerDelegate initializer) override {
    host_.registration_.push_back("init");
    initializers.push_back(std::move(initializer));
  }
  void AddMethod(std::string name, MethodReturnType returnType, MethodDelegate method) override {
    // The entry must be built before name is moved from below. A method "scan" of kind 3 gives
    // "method:scan:3".
    host_.registration_.push_back("method:" + name + ":" +
                                  std::to_string(static_cast<int>(returnType)));
    host_.methods_.emplace_back(std::move(name), std::move(method));
  }
  std::vector<InitializerDelegate> initializers;

 private:
  TestHost& host_;
};

TestHost::TestHost(bool withUiDispatcher)
    : context_(std::make_shared<HostContext>(*this, withUiDispatcher)) {}

TestHost::~TestHost() { Release(); }

void TestHost::Load(const ReactModuleProvider& provider) {
  moduleThread_.RunSync([&] {
    Builder builder(*this);
    module_ = provider(builder);
    // Initializers run after the provider has returned, so module_ is already set.
    for (const auto& initializer : builder.initializers) initializer(context_);
  });
}

void TestHost::Release() {
  moduleThread_.RunSync([&] {
    // Delegates go first, so none remains callable once the host drops the module. A repeated
    // Release, as from the destructor, finds nothing left.
    methods_.clear();
    module_.reset();
  });
}

Call TestHost::Invoke(const std::string& method, JSValue arguments) {
  auto record = std::make_shared<CallRecord>();
  moduleThread_.Post([this, method, arguments = std::move(arguments), record] {
    auto found = std::find_if(methods_.begin(), methods_.end(),
                              [&](const auto& entry) { return entry.first == method; });
    if (found == methods_.end()) {
      ADD_FAILURE() << "no method " << method;
      // The record stays unsettled here, so CallAndWait also runs into its timeout.
      return;
    }
    JSValueTreeReader reader(arguments);
    // The writer is shared so that a method can settle after its delegate returned; the reader
    // lives only until then.
    auto writer = std::make_shared<JSValueTreeWriter>();
    found->second(
        reader, writer, [record](const auto& w) { record->Settle(true, w); },
        [record](const auto& w) { record->Settle(false, w); });
  });
  return record;
}

Settlement TestHost::CallAndWait(const std::string& method, JSValue arguments,
                                 std::chrono::milliseconds timeout) {
  auto settlement = Invoke(method, std::move(arguments))->Wait(timeout);
  if (!settlement) {
    ADD_FAILURE() << method << " did not settle";
    return {};
  }
  return *settlement;
}

std::vector<Event> TestHost::Events() const {
  std::lock_guard lock(eventsMutex_);
  return events_;
}

std::vector<Event> TestHost::EventsNamed(std::string_view name) const {
  std::lock_guard lock(eventsMutex_);
  std::vector<Event> named;
  for (const Event& event : events_)
    if (event.name == name) named.push_back(event);
  return named;
}

bool TestHost::WaitForEvents(std::string_view name, size_t count,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(eventsMutex_);
  return eventArrived_.wait_for(lock, timeout, [&] {
    auto found = eventCounts_.find(name);
    return found != eventCounts_.end() && found->second >= count;
  });
}

bool TestHost::WaitUntil(const std::function<bool(const std::vector<Event>&)>& seen,
                         std::chrono::milliseconds timeout) const {
  // The lock is held while `seen` runs, so `seen` must use the list it is given and not call
  // Events or EventsNamed, which would lock the same mutex again.
  std::unique_lock lock(eventsMutex_);
  return eventArrived_.wait_for(lock, timeout, [&] { return seen(events_); });
}

void TestHost::ClearEvents() {
  std::lock_guard lock(eventsMutex_);
  events_.clear();
  eventCounts_.clear();
}

}  // namespace react::testing
