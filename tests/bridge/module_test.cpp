/*
 * Drives module registration, method calls, event emission and packaging through one small module,
 * Sample. Some tests load it into a TestHost and call its methods by name. Others run the provider
 * against hand-written builders and contexts, which exposes the stored initializers and the order
 * in which names are written. In both cases the initializers have to run before an event member
 * can be called, since they bind it to a context.
 */
#include <gtest/gtest.h>

#include "bridge/module.h"
#include "tests/bridge/test_host.h"

namespace react {
namespace {

using testing::TestHost;

class Sample {
 public:
  // Two events and five methods; RegistersEventsThenMethodsThenInitLast spells out the resulting
  // sequence, so a change here must be mirrored there.
  static void RegisterMembers(ModuleRegistrar<Sample>& r) {
    r.Event("onFirst", &Sample::onFirst);
    r.Event("onSecond", &Sample::onSecond);
    r.Method("echo", &Sample::echo);
    r.Method("store", &Sample::store);
    r.Method("flag", &Sample::flag);
    r.Method("forget", &Sample::forget);
    r.Method("emit", &Sample::emit);
  }
  void Initialize(const std::shared_ptr<IReactContext>& context) {
    // Sampled inside Initialize because a check after loading could not tell whether the events
    // were bound before or after this call.
    eventsBoundAtInit = static_cast<bool>(onFirst) && static_cast<bool>(onSecond);
    this->context = context;
  }

  void echo(std::string text, ReactPromise<JSValue> result) { result.Resolve(text); }
  void store(std::string key, std::string value, ReactPromise<JSValue> result) {
    result.Resolve(JSValueArray{key, value});
  }
  void flag(bool on, ReactPromise<bool> result) { result.Resolve(on); }
  // Returns without settling, and the unnamed parameter is not stored, so the promise is left to
  // be rejected by its own destruction.
  void forget(ReactPromise<void>) {}
  void emit(ReactPromise<void> result) {
    // Keys are given out of alphabetical order on purpose of the payload checks, which compare
    // against a sorted listing.
    onSecond(JSValueObject{{"rssi", int64_t{-60}}, {"id", "A"}, {"name", "QL_Q5"}});
    result.Resolve();
  }

  EventMember onFirst;
  EventMember onSecond;
  std::shared_ptr<IReactContext> context;
  bool eventsBoundAtInit = false;
};

TEST(ModuleCreation, RegistersEventsThenMethodsThenInitLast) {
  TestHost host;
  Sample& sample = host.Load<Sample>();
  // The two leading inits match the two events, the five methods follow in the order they were
  // registered, and the final init is the one left for Initialize.
  EXPECT_EQ(host.Registered(),
            (testing::Registration{"init", "init", "method:echo:3", "method:store:3",
                                   "method:flag:3", "method:forget:3", "method:emit:3", "init"}));
  EXPECT_TRUE(sample.eventsBoundAtInit);
  EXPECT_EQ(sample.context, host.Context());
}

TEST(MethodInvocation, ReadsArgumentsByShape) {
  TestHost host;
  host.Load<Sample>();
  EXPECT_EQ(host.CallAndWait("echo", JSValueArray{2.5}).value, JSValue{"2.5"});
  EXPECT_EQ(host.CallAndWait("echo", JSValueArray{nullptr}).value, JSValue{""});
  // The missing second argument arrives as "" and the method still runs; in the next call the two
  // surplus items are dropped.
  EXPECT_EQ(host.CallAndWait("store", JSValueArray{"k"}).value, (JSValue{JSValueArray{"k", ""}}));
  EXPECT_EQ(
      host.CallAndWait("store", JSValueArray{"k", "v", "extra", JSValueObject{{"x", 1}}}).value,
      (JSValue{JSValueArray{"k", "v"}}));
  // The text "false" is a non-empty string, so the bool parameter receives true. A non-array
  // argument, two checks below, leaves the parameter at its default of false.
  EXPECT_EQ(host.CallAndWait("flag", JSValueArray{"false"}).value, JSValue{true});
  EXPECT_EQ(host.CallAndWait("flag", JSValueArray{int64_t{0}}).value, JSValue{false});
  EXPECT_EQ(host.CallAndWait("flag", JSValue{"not an array"}).value, JSValue{false});
}

TEST(MethodInvocation, BodyThatKeepsNoPromiseIsRejectedAsDestroyed) {
  TestHost host;
  host.Load<Sample>();
  auto call = host.Invoke("forget");
  auto settlement = call->Wait();
  ASSERT_TRUE(settlement);
  EXPECT_FALSE(settlement->resolved);
  EXPECT_EQ(settlement->value, (JSValue{JSValueObject{{"code", "EUNSPECIFIED"},
                                                      {"message", "Promise destroyed."},
                                                      {"userInfo", nullptr}}}));
  // Destruction must report the rejection once, not once per promise copy made on the way to the
  // method.
  EXPECT_EQ(call->CallbackCount(), 1);
}

// Keeps the order in which names reach the writer.
struct OrderContext final : IReactContext {
  void EmitJSEvent(std::string_view emitter, std::string_view event,
                   const JSValueArgWriter& writeArgs) override {
    struct W final : IJSValueWriter {
      void WriteNull() override {}
      void WriteBoolean(bool) override {}
      void WriteInt64(int64_t) override {}
      void WriteDouble(double) override {}
      void WriteString(std::string_view) override {}
      void WriteObjectBegin() override {}
      // Property names are the only part of the payload kept; the value and container callbacks do
      // nothing.
      void WritePropertyName(std::string_view name) override { names->emplace_back(name); }
      void WriteObjectEnd() override {}
      void WriteArrayBegin() override {}
      void WriteArrayEnd() override {}
      std::vector<std::string>* names;
    } w;
    // Must be set before writeArgs runs, because WritePropertyName dereferences this pointer.
    // Emitter and event go into the same vector first, so one emission reads as emitter, event,
    // then keys.
    w.names = &names;
    names.emplace_back(emitter);
    names.emplace_back(event);
    writeArgs(w);
  }
  std::shared_ptr<IReactDispatcher> UIDispatcher() override { return nullptr; }
  std::vector<std::string> names;
};

// Collects what a provider registers, to drive a module without a host thread.
struct CollectingBuilder final : IReactModuleBuilder {
  void AddInitializer(InitializerDelegate initializer) override {
    initializers.push_back(std::move(initializer));
  }
  // Methods are discarded, since tests using this builder call event members directly.
  void AddMethod(std::string, MethodReturnType, MethodDelegate) override {}
  std::vector<InitializerDelegate> initializers;
};

TEST(EventEmission, PropertiesReachTheWriterInKeyOrder) {
  CollectingBuilder builder;
  auto module = MakeModuleProvider<Sample>()(builder);
  auto context = std::make_shared<OrderContext>();
  // Runs the initializers in the order collected, so events are bound before Initialize sees the
  // context.
  for (auto& initializer : builder.initializers) initializer(context);
  // The cast is unchecked and must name the type given to MakeModuleProvider. The reference is
  // usable only while module is held.
  Sample& sample = static_cast<ReactNonAbiValue<Sample>&>(*module).Value();
  sample.onSecond(JSValueObject{{"rssi", int64_t{-60}}, {"id", "A"}, {"name", "QL_Q5"}});
  EXPECT_EQ(context->names,
            (std::vector<std::string>{"RCTDeviceEventEmitter", "onSecond", "id", "name", "rssi"}));
}

TEST(EventEmission, ThroughTheHostFromTheModule) {
  TestHost host;
  host.Load<Sample>();
  // The method emits before it resolves, so once the wait returns the event has already been sent.
  host.CallAndWait("emit");
  auto events = host.EventsNamed("onSecond");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].emitter, "RCTDeviceEventEmitter");
  EXPECT_EQ(events[0].payload,
            (JSValue{JSValueObject{{"id", "A"}, {"name", "QL_Q5"}, {"rssi", int64_t{-60}}}}));
}

// No registrar has touched this instance, so its members hold no target and calling one throws as
// an empty std::function does.
TEST(EventEmission, UnboundMemberThrows) {
  Sample unbound;
  EXPECT_THROW(unbound.onFirst(JSValueObject{}), std::bad_function_call);
}

// Registers nothing; it serves as a second, distinct entry so that package order can be observed.
class Other {
 public:
  static void RegisterMembers(ModuleRegistrar<Other>&) {}
  void Initialize(const std::shared_ptr<IReactContext>&) {}
};

struct RecordingPackageBuilder final : IReactPackageBuilder {
  void AddTurboModule(std::string name, ReactModuleProvider provider) override {
    // Stores the provider without invoking it, so no module exists until a test calls it with a
    // builder.
    modules.emplace_back(std::move(name), std::move(provider));
  }
  std::vector<std::pair<std::string, ReactModuleProvider>> modules;
};

ModulePackageProvider OtherThenSample() {
  return ModulePackageProvider(
      {{"Other", MakeModuleProvider<Other>()}, {"Sample", MakeModuleProvider<Sample>()}});
}

TEST(PackageProvider, AddsModulesInTheOrderGiven) {
  ModulePackageProvider provider = OtherThenSample();
  RecordingPackageBuilder package;
  provider.CreatePackage(package);
  ASSERT_EQ(package.modules.size(), 2u);
  EXPECT_EQ(package.modules[0].first, "Other");
  EXPECT_EQ(package.modules[1].first, "Sample");
}

// Uses one package provider twice, then creates Sample (index 1) from each result with its own
// builder and context. Nothing done through the first module may show up in the second.
TEST(PackageProvider, EveryInvocationGivesAnIndependentModuleSet) {
  ModulePackageProvider provider = OtherThenSample();
  RecordingPackageBuilder first, second;
  provider.CreatePackage(first);
  provider.CreatePackage(second);
  CollectingBuilder b1, b2;
  auto m1 = first.modules[1].second(b1);
  auto m2 = second.modules[1].second(b2);
  ASSERT_NE(m1, m2);
  auto c1 = std::make_shared<OrderContext>(), c2 = std::make_shared<OrderContext>();
  for (auto& init : b1.initializers) init(c1);
  for (auto& init : b2.initializers) init(c2);
  Sample& s1 = static_cast<ReactNonAbiValue<Sample>&>(*m1).Value();
  Sample& s2 = static_cast<ReactNonAbiValue<Sample>&>(*m2).Value();
  EXPECT_EQ(s1.context, c1);
  EXPECT_EQ(s2.context, c2);
  s1.onFirst(JSValueObject{});
  // An empty payload has no keys, so the two names are the emitter and the event.
  EXPECT_EQ(c1->names.size(), 2u);
  EXPECT_TRUE(c2->names.empty());
  std::weak_ptr<IReactContext> weak = c1;
  // After this s1 dangles and must not be used. The weak pointer can expire only if nothing else
  // still holds the context, including the initializers that remain in b1.
  m1.reset();
  c1.reset();
  EXPECT_TRUE(weak.expired()) << "releasing a module releases its context and event members";
}

}  // namespace
}  // namespace react
