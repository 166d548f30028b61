// The life of React instances without a webview: a fake page stands in for WebKit.
#include "host/runtime/react_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "bridge/module.h"
#include "tests/host/runtime/fake_page.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/own_thread.h"

namespace pandrel::host::runtime {
namespace {

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};
Log g_log;
std::atomic<int> g_instances{0};

// Says when it is made and released; `emit` emits from a thread of its own, later.
template <const char* Name>
class Recorded {
 public:
  static void RegisterMembers(react::ModuleRegistrar<Recorded>& r) {
    r.Event("onPing", &Recorded::onPing);
    r.Method("echo", &Recorded::Echo);
  }
  Recorded() : number_(++g_instances) { g_log.Add(std::string("make ") + Name); }
  ~Recorded() { g_log.Add(std::string("release ") + Name); }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
  void Echo(std::string text, react::ReactPromise<react::JSValue> promise) {
    onPing(react::JSValueObject{{"n", int64_t{number_}}});
    promise.Resolve(react::JSValue{text});
  }
  react::EventMember onPing;

 private:
  int number_;
};
constexpr char kFirst[] = "First";
constexpr char kSecond[] = "Second";

struct Provider final : react::IReactPackageProvider {
  void CreatePackage(react::IReactPackageBuilder& builder) override {
    builder.AddTurboModule("First", react::MakeModuleProvider<Recorded<kFirst>>());
    builder.AddTurboModule("Second", react::MakeModuleProvider<Recorded<kSecond>>());
  }
};

// The token from a prelude the runtime asked to load.
std::string TokenOf(const std::string& prelude) {
  const std::string key = "({token:\"";
  const size_t at = prelude.rfind(key);
  return at == std::string::npos ? "" : prelude.substr(at + key.size(), 32);
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    g_log.Take();
    g_instances = 0;  // modules are numbered per test
    runtime = std::make_unique<ReactRuntime>(
        page,
        ReactRuntime::Config{{std::make_shared<Provider>()}, "QuorloQ5", "index.windows.bundle"},
        ReactRuntime::Callbacks{[this](const std::string& prelude) { loads.set_value(prelude); },
                                [this](const ReactRuntime::BundleFailure& f) {
                                  failure = (f.loaded ? "threw: " : "not loaded") + f.error;
                                }});
  }
  // As in InstanceTest: work still queued on the UI thread runs before the page can go.
  ~RuntimeTest() override {
    runtime.reset();
    page->OnUi([] {});
  }

  // Starts an instance and waits for the page it wants loaded; returns its token.
  std::string Start() {
    loads = {};
    auto loaded = loads.get_future();
    page->OnUi([&] { runtime->StartInstance(); });
    EXPECT_EQ(loaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    prelude = loaded.get();
    return TokenOf(prelude);
  }
  void Message(const std::string& text) {
    page->OnUi([&] { runtime->OnMessage(text); });
  }

  std::shared_ptr<testing::FakePage> page = std::make_shared<testing::FakePage>();
  std::promise<std::string> loads;
  std::string prelude, failure;
  std::unique_ptr<ReactRuntime> runtime;
};

TEST_F(RuntimeTest, ThePreludeCarriesTheConfigurationAndOnlyItsTokenIsHeard) {
  const std::string token = Start();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(
      prelude.find(
          R"(component:"QuorloQ5",bundle:"index.windows.bundle",log:false,modules:{"First":["echo"],"Second":["echo"]}})"),
      std::string::npos);
  Message("0123456789abcdef0123456789abcdefr");  // a page that guessed
  Message(token.substr(0, 31) + "r");
  Message(token + "c" + R"([1,"First","echo",["nobody"]])");  // before "ready": held
  Message(token + "r");
  EXPECT_NE(
      page->WaitFor("[1,1,").find(R"(["RCTDeviceEventEmitter","onPing",{"n":1}],[1,1,["nobody"]])"),
      std::string::npos);
  Message(token + "l");
  EXPECT_EQ(failure, "not loaded");
  Message(token + "fError: boom");
  EXPECT_EQ(failure, "threw: Error: boom");
}

// With the host's log asked for, the prelude forwards the page's console; what the page sends is
// logged only with a known level, as printable text.
TEST_F(RuntimeTest, PageMessagesAreLoggedOnlyWhenAskedAndWithAKnownLevel) {
  std::optional<pandrel::testing::ScopedEnv> debug(std::in_place, "G_MESSAGES_DEBUG",
                                                   "Pandrel-Host");
  const std::string token = Start();
  EXPECT_NE(prelude.find(",log:true,"), std::string::npos);
  ::testing::internal::CaptureStdout();
  Message(token + "d" + "warn\napp.js:3:7\nlow \x1B[31mbattery");
  Message(token + "d" + "shout\napp.js:4:1\nnot a level");
  Message(token + "d" + "no separators");  // each handled on the UI thread before Message returns
  const std::string out = ::testing::internal::GetCapturedStdout();
  debug.reset();
  EXPECT_NE(out.find("page warn at app.js:3:7: low \\x1B[31mbattery"), std::string::npos) << out;
  EXPECT_EQ(out.find("not a level"), std::string::npos) << out;
  EXPECT_EQ(out.find("no separators"), std::string::npos) << out;
}

TEST_F(RuntimeTest, ANewInstanceReleasesTheOldModulesFirstAndTheOldPageIsNotHeard) {
  const std::string first = Start();
  EXPECT_EQ(g_log.Take(), (std::vector<std::string>{"make First", "make Second"}));
  const std::string second = Start();
  EXPECT_NE(first, second);
  EXPECT_EQ(g_log.Take(), (std::vector<std::string>{"release Second", "release First", "make First",
                                                    "make Second"}));
  Message(second + "r");
  Message(first + "c" + R"([5,"First","echo",["old"]])");
  Message(second + "c" + R"([6,"First","echo",["new"]])");
  const std::string scripts = page->WaitFor("[6,1,");
  EXPECT_EQ(scripts.find("[5,"), std::string::npos) << scripts;
}

TEST_F(RuntimeTest, ReleasingAndStoppingReleaseTheModulesInOrderAndSilenceThePage) {
  const std::string token = Start();
  g_log.Take();
  page->OnUi([&] { runtime->ReleaseInstance(); });
  Message(token + "r");
  Message(token + "c" + R"([1,"First","echo",["gone"]])");
  Start();
  page->OnUi([&] { runtime->Stop(); });
  // The last made goes first (the Bluetooth module is made last and lets the device go first).
  EXPECT_EQ(g_log.Take(),
            (std::vector<std::string>{"release Second", "release First", "make First",
                                      "make Second", "release Second", "release First"}));
  page->OnUi([&] {
    runtime->StartInstance();  // after Stop: nothing
    runtime->Stop();
  });
  runtime.reset();
  EXPECT_TRUE(g_log.Take().empty());
  EXPECT_EQ(page->WaitFor("never").find("[1,"), std::string::npos);
}

// A module whose method lets go of the runtime that runs it, on the runtime's module thread.
std::unique_ptr<ReactRuntime>* g_releasedRuntime = nullptr;
struct Releaser {
  static void RegisterMembers(react::ModuleRegistrar<Releaser>& r) {
    r.Method("release", &Releaser::Release);
  }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
  void Release(std::string, react::ReactPromise<react::JSValue>) { g_releasedRuntime->reset(); }
};
struct ReleaserProvider final : react::IReactPackageProvider {
  void CreatePackage(react::IReactPackageBuilder& builder) override {
    builder.AddTurboModule("Releaser", react::MakeModuleProvider<Releaser>());
  }
};

// Only a checked build can say so: elsewhere the module would be released inside its own method.
TEST(RuntimeOwnThread, ReleasedOnItsModuleThreadStopsACheckedBuild) {
  if (!pandrel::testing::kThreadChecks) GTEST_SKIP() << "only checked builds stop there";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto page = std::make_shared<testing::FakePage>();
        std::promise<std::string> loads;
        std::unique_ptr<ReactRuntime> runtime = std::make_unique<ReactRuntime>(
            page, ReactRuntime::Config{{std::make_shared<ReleaserProvider>()}, "QuorloQ5", "b"},
            ReactRuntime::Callbacks{[&](const std::string& prelude) { loads.set_value(prelude); },
                                    [](const ReactRuntime::BundleFailure&) {}});
        g_releasedRuntime = &runtime;
        page->OnUi([&] { runtime->StartInstance(); });
        const std::string token = TokenOf(loads.get_future().get());
        page->OnUi([&] { runtime->OnMessage(token + "r"); });
        page->OnUi([&] { runtime->OnMessage(token + "c" + R"([1,"Releaser","release",["x"]])"); });
        std::promise<void>().get_future().wait();  // the module thread ends the process
      },
      "ReactRuntime was released on its own thread");
}

}  // namespace
}  // namespace pandrel::host::runtime
