/*
 * Runs the native modules for one page and carries calls and answers between them and its script.
 * The constructor collects the modules from the packages, makes each and runs its initializers;
 * ModuleTable then lists their names and methods for the page. HandleCalls splits incoming text
 * into calls, and HandleCall parses each and finds its delegate, whose promise answers through
 * callbacks made by Settler. Answers and events leave through the shared Outbox, marked with this
 * instance's generation so that those of an earlier page can be dropped.
 */
#include "host/runtime/react_instance.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <map>

#include "bridge/js_value.h"
#include "bridge/promise.h"
#include "host/runtime/wire.h"

namespace pandrel::host::runtime {

// One module as calls see it. `object` keeps the native module alive, and the delegates in
// `methods` must not be used after it is released.
struct ReactInstance::Module {
  std::string name;
  std::vector<std::pair<std::string, react::MethodDelegate>> methods;
  std::shared_ptr<react::IReactNonAbiValue> object;

  // The pointer leads into `methods`, which does not change between construction and the
  // destructor. Null when no name matches.
  const react::MethodDelegate* Find(std::string_view method) const {
    for (const auto& [methodName, delegate] : methods)
      if (methodName == method) return &delegate;
    return nullptr;
  }
};

class ReactInstance::Context final : public react::IReactContext {
 public:
  Context(uint64_t generation, std::shared_ptr<Outbox> outbox,
          std::shared_ptr<react::IReactDispatcher> uiDispatcher)
      : generation_(generation), outbox_(std::move(outbox)), ui_(std::move(uiDispatcher)) {}

  void EmitJSEvent(std::string_view emitterName, std::string_view eventName,
                   const react::JSValueArgWriter& argWriter) override {
    // The payload is written on the calling thread before anything is queued, so a writer that
    // throws loses its event and leaves no half-written item behind.
    ScriptValueWriter payload;
    try {
      argWriter(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pandrel: the payload of event %.*s could not be written: %s\n",
                   static_cast<int>(eventName.size()), eventName.data(), e.what());
      return;
    }
    std::string item = "[";
    AppendStringLiteral(item, emitterName);
    item += ',';
    AppendStringLiteral(item, eventName);
    item += ',';
    // A writer that did not produce exactly one value still sends the event, as
    // ["emitter","event",null], and without any parts.
    const bool written = payload.IsOneValue();
    item += written ? payload.Text() : "null";
    item += ']';
    outbox_->Push(generation_, std::move(item),
                  written ? payload.TakeParts() : std::vector<std::string>());
  }

  std::shared_ptr<react::IReactDispatcher> UIDispatcher() override { return ui_; }

 private:
  uint64_t generation_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<react::IReactDispatcher> ui_;
};

class ReactInstance::ModuleBuilder final : public react::IReactModuleBuilder {
 public:
  explicit ModuleBuilder(Module& module) : module_(module) {}
  void AddInitializer(react::InitializerDelegate initializer) override {
    initializers.push_back(std::move(initializer));
  }
  // Every method is exposed as promise-returning; that is the only kind the modules register.
  void AddMethod(std::string name, react::MethodReturnType, react::MethodDelegate method) override {
    module_.methods.emplace_back(std::move(name), std::move(method));
  }
  // Kept until the provider has returned, because the constructor runs them once the module object
  // exists.
  std::vector<react::InitializerDelegate> initializers;

 private:
  Module& module_;
};

namespace {
// Only records names and providers. Modules are made after all packages have been asked, so a
// package that throws halfway keeps those it had already added.
class PackageBuilder final : public react::IReactPackageBuilder {
 public:
  void AddTurboModule(std::string moduleName, react::ReactModuleProvider provider) override {
    modules.emplace_back(std::move(moduleName), std::move(provider));
  }
  std::vector<std::pair<std::string, react::ReactModuleProvider>> modules;
};
}  // namespace

ReactInstance::ReactInstance(
    uint64_t generation,
    const std::vector<std::shared_ptr<react::IReactPackageProvider>>& providers,
    std::shared_ptr<Outbox> outbox, std::shared_ptr<react::IReactDispatcher> uiDispatcher)
    : generation_(generation),
      outbox_(outbox),
      context_(std::make_shared<Context>(generation, std::move(outbox), std::move(uiDispatcher))) {
  PackageBuilder package;
  for (const auto& provider : providers) {
    try {
      provider->CreatePackage(package);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pandrel: a module package could not be created: %s\n", e.what());
    }
  }
  for (auto& [name, provider] : package.modules) {
    auto module = std::make_unique<Module>();
    module->name = name;
    // A module whose provider or initializer throws is left out of modules_ and the others carry
    // on. The page does not find it in the table, and a call to it is rejected as an unknown
    // module.
    try {
      ModuleBuilder builder(*module);
      module->object = provider(builder);
      for (const auto& initializer : builder.initializers) initializer(context_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pandrel: the native module %s could not be created: %s\n", name.c_str(),
                   e.what());
      continue;
    }
    modules_.push_back(std::move(module));
  }
}

ReactInstance::~ReactInstance() {
  // Delegates point into the module objects, so they go first; then the modules, the last made
  // first: QuorloBle lets the device go before QuorloPlatform waits for its conversion to stop.
  for (auto& module : modules_) module->methods.clear();
  for (auto module = modules_.rbegin(); module != modules_.rend(); ++module) module->reset();
}

// An object from module name to an array of method names, in the form {"M":["a","b"]}, holding
// just the modules that were made.
std::string ReactInstance::ModuleTable() const {
  ScriptValueWriter table;
  table.WriteObjectBegin();
  for (const auto& module : modules_) {
    table.WritePropertyName(module->name);
    table.WriteArrayBegin();
    for (const auto& method : module->methods) table.WriteString(method.first);
    table.WriteArrayEnd();
  }
  table.WriteObjectEnd();
  return table.Text();
}

// The callback holds the outbox and generation by value, so it may run on another thread or after
// this instance has gone. The writer holds the answer as a one-element array: call 7 resolved with
// null becomes [7,1,[null]], and a rejection has 0 in place of 1. A writer of another type, or one
// without a single complete value, is answered with null.
react::MethodResultCallback ReactInstance::Settler(int64_t callId, bool resolved) const {
  return [outbox = outbox_, generation = generation_, callId,
          resolved](const std::shared_ptr<react::IJSValueWriter>& writer) {
    auto* script = dynamic_cast<ScriptValueWriter*>(writer.get());
    std::string item = "[" + std::to_string(callId) + (resolved ? ",1," : ",0,");
    if (script && script->IsOneValue()) {
      item += script->Text();
      item += ']';
      outbox->Push(generation, std::move(item), script->TakeParts());
    } else {
      outbox->Push(generation, item + "[null]]");
    }
  };
}

// Goes through a real promise so that the host's own errors reach the page in the same shape as a
// module's. The promise is settled before it is destroyed, so its destructor sends nothing more.
void ReactInstance::Reject(int64_t callId, std::string_view message) {
  react::ReactPromise<void> promise(std::make_shared<ScriptValueWriter>(), Settler(callId, true),
                                    Settler(callId, false));
  promise.Reject(message);
}

// Calls are separated by newlines. A newline at the very end starts no further call, but an empty
// line in between is passed on as an empty message.
void ReactInstance::HandleCalls(std::string_view calls) {
  for (size_t start = 0; start < calls.size();) {
    size_t end = calls.find('\n', start);
    if (end == std::string_view::npos) end = calls.size();
    HandleCall(calls.substr(start, end - start));
    start = end + 1;
  }
}

void ReactInstance::HandleCall(std::string_view message) {
  react::JSValue call;
  try {
    call = ParseWire(message);
  } catch (const std::exception& e) {
    // The id leads the message, so a call whose arguments cannot be read is still answered.
    int64_t callId = 0;
    // For a message that starts [17, and then breaks off, from_chars still reads 17 and that call
    // is rejected. Without a leading bracket and number there is no id to answer.
    if (message.size() > 1 && message[0] == '[' &&
        std::from_chars(message.data() + 1, message.data() + message.size(), callId).ec ==
            std::errc())
      Reject(callId, std::string("The call could not be read: ") + e.what());
    return;
  }
  // The size is tested first, so the indexing after it stays in range. The fourth element is not
  // checked here; the delegate reads it as its arguments.
  if (call.Type() != react::JSValueType::Array || call.AsArray().size() != 4 ||
      call.AsArray()[0].Type() != react::JSValueType::Int64 ||
      call.AsArray()[1].Type() != react::JSValueType::String ||
      call.AsArray()[2].Type() != react::JSValueType::String) {
    std::fprintf(stderr, "pandrel: a malformed call from the page was dropped\n");
    return;
  }
  const auto& parts = call.AsArray();
  const int64_t callId = parts[0].AsInt64();
  const std::string& moduleName = parts[1].AsString();
  const std::string& methodName = parts[2].AsString();

  // The search runs to the end, so of two modules with the same name the one made last is used.
  const Module* module = nullptr;
  for (const auto& candidate : modules_)
    if (candidate->name == moduleName) module = candidate.get();
  if (!module) {
    Reject(callId, "There is no native module named \"" + moduleName + "\".");
    return;
  }
  const react::MethodDelegate* method = module->Find(methodName);
  if (!method) {
    Reject(callId,
           "The native module " + moduleName + " has no method named \"" + methodName + "\".");
    return;
  }
  // The reader and the tree it walks are locals of this call, so a method that answers later must
  // take its arguments before it returns.
  react::JSValueTreeReader reader(parts[3]);
  try {
    (*method)(reader, std::make_shared<ScriptValueWriter>(), Settler(callId, true),
              Settler(callId, false));
  } catch (const std::exception& e) {
    // The delegate's promise went with the unwinding, so the call was answered already.
    std::fprintf(stderr, "pandrel: %s.%s failed: %s\n", moduleName.c_str(), methodName.c_str(),
                 e.what());
  }
}

}  // namespace pandrel::host::runtime
