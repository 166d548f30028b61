/*
 * Feeds calls to a ReactInstance as JSON text and compares the scripts that reach a fake page.
 * Events and answers share one Outbox, which gathers them into deliver scripts run on the page's
 * UI thread. The fixture opens that outbox for generation 1, the number each instance here is
 * built with. The last two tests push to the outbox directly, without an instance.
 */
#include "host/runtime/react_instance.h"

#include <gtest/gtest.h>

#include "bridge/module.h"
#include "tests/host/runtime/fake_page.h"

namespace pandrel::host::runtime {
namespace {

class Counter {
 public:
  static void RegisterMembers(react::ModuleRegistrar<Counter>& r) {
    r.Event("onCount", &Counter::onCount);
    r.Method("add", &Counter::Add);
  }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
  // The tests send a JSON number, which arrives here as text: 1 becomes "1" and is answered with
  // "1!".
  void Add(std::string amount, react::ReactPromise<react::JSValue> promise) {
    // Emitted before the promise resolves, because the order test expects each event ahead of its
    // own answer.
    onCount(react::JSValueObject{{"amount", amount}});
    promise.Resolve(react::JSValue{amount + "!"});
  }
  react::EventMember onCount;
};

struct Throwing {
  static void RegisterMembers(react::ModuleRegistrar<Throwing>&) { throw std::runtime_error("no"); }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
};

struct Provider final : react::IReactPackageProvider {
  void CreatePackage(react::IReactPackageBuilder& builder) override {
    // Registered ahead of Counter, so the module table also shows that a throw does not stop later
    // registrations.
    builder.AddTurboModule("Throwing", react::MakeModuleProvider<Throwing>());
    builder.AddTurboModule("Counter", react::MakeModuleProvider<Counter>());
  }
};

// The scripts the outbox hands to the page.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    page->OnUi([&] { outbox->Open(1); });
  }
  // A flush still queued on the UI thread holds the outbox, and the outbox the page: it runs before
  // the fixture lets go, or the page (and its UI thread) would end on that very thread.
  ~InstanceTest() override {
    outbox->Close();
    page->OnUi([] {});
  }

  std::string WaitFor(const std::string& text) { return page->WaitFor(text); }

  // Declared before the outbox, whose initializer uses it.
  std::shared_ptr<testing::FakePage> page = std::make_shared<testing::FakePage>();
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(page);
};

TEST_F(InstanceTest, ModulesWhoseRegistrationThrowsAreLeftOut) {
  ReactInstance instance(1, {std::make_shared<Provider>()}, outbox, nullptr);
  EXPECT_EQ(instance.ModuleTable(), R"({"Counter":["add"]})");
}

TEST_F(InstanceTest, CallsAreAnsweredInOrderAfterTheirEvents) {
  ReactInstance instance(1, {std::make_shared<Provider>()}, outbox, nullptr);
  // One message carries two calls split by a newline, each holding an id, module, method and
  // argument list.
  instance.HandleCalls(R"([6,"Counter","add",[1]])"
                       "\n"
                       R"([7,"Counter","add",[2]])");
  EXPECT_EQ(
      WaitFor("[7,"),
      R"(__pandrelHost.deliver([["RCTDeviceEventEmitter","onCount",{"amount":"1"}],[6,1,["1!"]],)"
      R"(["RCTDeviceEventEmitter","onCount",{"amount":"2"}],[7,1,["2!"]]]);)");
}

struct BadCall {
  const char* message;
  // Matched as a substring, so the unreadable call's answer can stop before the parser's own
  // wording.
  const char* answer;
};

TEST_F(InstanceTest, UnknownModulesMethodsAndUnreadableCallsRejectAtOnce) {
  ReactInstance instance(1, {std::make_shared<Provider>()}, outbox, nullptr);
  const BadCall cases[] = {
      {R"([1,"Nope","add",[]])",
       R"([1,0,[{"code":"EUNSPECIFIED","message":"There is no native module named \"Nope\".","userInfo":null}]])"},
      {R"([2,"Counter","sub",[]])",
       R"([2,0,[{"code":"EUNSPECIFIED","message":"The native module Counter has no method named \"sub\".","userInfo":null}]])"},
      {R"([3,"Counter","add",[1,])",
       R"([3,0,[{"code":"EUNSPECIFIED","message":"The call could not be read: )"},
  };
  // Scripts pile up on the shared page, hence a search instead of an exact comparison.
  for (const auto& c : cases) {
    instance.HandleCalls(c.message);
    EXPECT_NE(WaitFor(c.answer).find(c.answer), std::string::npos) << c.message;
  }
}

// A long string's parts reach the page before the item that takes them, and the order holds.
TEST_F(InstanceTest, PartsReachThePageAheadOfTheirItemInOrder) {
  // Generation 0 is not the open one, so neither this item nor its part "old;" may show up below.
  outbox->Push(0, "[9,1,[null]]", {"old;"});
  outbox->Push(1, "[1,1,[x]]", {"first;", "second;"});
  outbox->Push(1, "[2,1,[null]]");
  EXPECT_EQ(WaitFor("[2,"), "first;second;__pandrelHost.deliver([[1,1,[x]],[2,1,[null]]]);");
}

TEST_F(InstanceTest, ItemsOfAnotherGenerationAreDropped) {
  outbox->Push(0, "[1,1,[null]]");
  outbox->Push(1, "[2,1,[null]]");
  // The dropped item was pushed first, so it would stand ahead of this one had it been kept.
  EXPECT_EQ(WaitFor("[2,"), "__pandrelHost.deliver([[2,1,[null]]]);");
}

}  // namespace
}  // namespace pandrel::host::runtime
