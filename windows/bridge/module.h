// How a module class makes itself known to the host: its members are registered in declaration
// order through a ModuleRegistrar; a ModulePackageProvider lists the modules by name, each made by
// MakeModuleProvider with the services it is handed.
//
//   class M {
//    public:
//     static void RegisterMembers(react::ModuleRegistrar<M>& r) {
//       r.Event("onThing", &M::onThing);
//       r.Method("doThing", &M::doThing);   // void doThing(std::string, react::ReactPromise<bool>)
//     }
//     void Initialize(const std::shared_ptr<react::IReactContext>& context);  // added last
//   };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/arguments.h"
#include "bridge/js_value.h"
#include "bridge/promise.h"
#include "bridge/react_host.h"

namespace react {

inline constexpr std::string_view kEventEmitterName = "RCTDeviceEventEmitter";

// Emits its event with one object, from any thread. Empty until the host runs the event's
// initializer; calling it empty throws std::bad_function_call.
using EventMember = std::function<void(const JSValueObject&)>;

// The module object as the host holds it.
template <class M>
class ReactNonAbiValue final : public IReactNonAbiValue {
 public:
  template <class... Args>
  explicit ReactNonAbiValue(Args&&... args) : value_(std::forward<Args>(args)...) {}
  M& Value() noexcept { return value_; }

 private:
  M value_;
};

template <class M>
class ModuleRegistrar {
 public:
  ModuleRegistrar(IReactModuleBuilder& builder, M* module) : builder_(builder), module_(module) {}

  void Event(std::string name, EventMember M::*member) {
    M* module = module_;
    builder_.AddInitializer(
        [module, member, name = std::move(name)](const std::shared_ptr<IReactContext>& context) {
          module->*member = [context, name](const JSValueObject& payload) {
            context->EmitJSEvent(kEventEmitterName, name, [&payload](IJSValueWriter& writer) {
              WriteObject(writer, payload);
            });
          };
        });
  }

  // A promise-returning method: `void (M::*)(Params..., ReactPromise<T>)`.
  template <class... Params>
  void Method(std::string name, void (M::*method)(Params...)) {
    static_assert(sizeof...(Params) >= 1, "the promise is the last parameter");
    using All = std::tuple<std::decay_t<Params>...>;
    AddPromiseMethod<All>(std::move(name), method,
                          std::make_index_sequence<sizeof...(Params) - 1>{});
  }

 private:
  template <class All, class Fn, size_t... I>
  void AddPromiseMethod(std::string name, Fn method, std::index_sequence<I...>) {
    using Promise = std::tuple_element_t<sizeof...(I), All>;
    M* module = module_;
    builder_.AddMethod(
        std::move(name), MethodReturnType::Promise,
        [module, method](IJSValueReader& reader, const std::shared_ptr<IJSValueWriter>& writer,
                         const MethodResultCallback& resolve, const MethodResultCallback& reject) {
          [[maybe_unused]] auto args = ReadArguments<std::tuple_element_t<I, All>...>(reader);
          const Promise promise(writer, resolve, reject);
          // The body gets a copy; this one is dropped on return, so a body that neither settles
          // nor keeps a copy is rejected with "Promise destroyed.".
          (module->*method)(std::move(std::get<I>(args))..., promise);
        });
  }

  IReactModuleBuilder& builder_;
  M* module_;
};

// A provider that creates a new M per invocation from (copies of) `args`, the services it is
// given, registers its members, then its init initializer last.
template <class M, class... Args>
ReactModuleProvider MakeModuleProvider(Args... args) {
  return [args...](IReactModuleBuilder& builder) -> std::shared_ptr<IReactNonAbiValue> {
    auto value = std::make_shared<ReactNonAbiValue<M>>(args...);
    M* module = &value->Value();
    ModuleRegistrar<M> registrar(builder, module);
    M::RegisterMembers(registrar);
    builder.AddInitializer(
        [module](const std::shared_ptr<IReactContext>& context) { module->Initialize(context); });
    return value;
  };
}

// Adds one TurboModule per entry, in the order given; each invocation makes new module objects.
class ModulePackageProvider final : public IReactPackageProvider {
 public:
  using Entries = std::vector<std::pair<std::string, ReactModuleProvider>>;
  explicit ModulePackageProvider(Entries modules) : modules_(std::move(modules)) {}
  void CreatePackage(IReactPackageBuilder& packageBuilder) override {
    for (const auto& [name, provider] : modules_) packageBuilder.AddTurboModule(name, provider);
  }

 private:
  Entries modules_;
};

}  // namespace react
