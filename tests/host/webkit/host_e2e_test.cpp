// The host end to end: test bundles in a real webview calling test modules through the bridge.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "bridge/js_value.h"
#include "bridge/module.h"
#include "bridge/promise.h"
#include "host/runtime/wire.h"
#include "host/webkit/webkit_host.h"
#include "support/task.h"
#include "tests/host/webkit/e2e_support.h"

namespace pandrel::testing {
namespace {

using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;
using react::JSValueType;

// What the modules saw during one run, for the test to check afterwards. Modules write from the
// module thread and the test reads from its own, so everything but the atomic counters is used
// under `mutex`.
struct Recorder {
  std::mutex mutex;
  std::string report;
  std::vector<JSValue> echoed;
  std::set<std::thread::id> moduleThreads;
  // destroyedBeforeSecond stays -1 as long as no second Probe is made, which tells "no second
  // instance" apart from "none destroyed before it".
  std::atomic<int> created{0}, destroyed{0}, destroyedBeforeSecond{-1};
  std::vector<std::chrono::steady_clock::time_point> createdAt;

  void Reset() {
    std::lock_guard lock(mutex);
    report.clear();
    echoed.clear();
    moduleThreads.clear();
    createdAt.clear();
    created = 0;
    destroyed = 0;
    destroyedBeforeSecond = -1;
  }
  // Threads go into a set, so calls from one thread leave one entry however many there are.
  void OnModuleThread() {
    std::lock_guard lock(mutex);
    moduleThreads.insert(std::this_thread::get_id());
  }
};
// Global because the host makes the modules through their providers, and the test never holds the
// objects themselves.
Recorder g_recorder;

// Reads the arguments as the host's reader gives them and resolves with them; also resolves with
// values that JSON cannot carry.
react::ReactModuleProvider EchoModule() {
  // Registers its methods on the raw builder instead of through ModuleRegistrar, so `echo` sees
  // the reader before any conversion to parameter types.
  return [](react::IReactModuleBuilder& builder) -> std::shared_ptr<react::IReactNonAbiValue> {
    builder.AddMethod("echo", react::MethodReturnType::Promise,
                      [](react::IJSValueReader& reader, const auto& writer, const auto& resolve,
                         const auto& reject) {
                        g_recorder.OnModuleThread();
                        // All arguments are read as one array value, so echo(a, b) is recorded,
                        // and resolved, as [a, b].
                        JSValue args = react::ReadValue(reader);
                        {
                          // The block releases the lock before the promise is resolved, so no host
                          // code runs while it is held.
                          std::lock_guard lock(g_recorder.mutex);
                          g_recorder.echoed.push_back(args);
                        }
                        react::ReactPromise<JSValue>(writer, resolve, reject).Resolve(args);
                      });
    builder.AddMethod(
        "specials", react::MethodReturnType::Promise,
        [](react::IJSValueReader&, const auto& writer, const auto& resolve, const auto& reject) {
          // Each value is one that plain JSON would lose or that needs care in script text:
          // int64Max has no exact JavaScript number and arrives as 2 ** 63, \xff is not UTF-8, and
          // "__proto__" has to become an own property rather than the prototype.
          JSValueObject values{
              {"nan", std::numeric_limits<double>::quiet_NaN()},
              {"negativeZero", -0.0},
              {"infinity", std::numeric_limits<double>::infinity()},
              {"int64Max", std::numeric_limits<int64_t>::max()},
              {"text", std::string("</script>\xe2\x80\xa8 \xf0\x9f\x98\x80 \xff end")},
              {"__proto__", JSValueObject{{"polluted", true}}},
          };
          react::ReactPromise<JSValue>(writer, resolve, reject).Resolve(JSValue{values});
        });
    // The provider has to return a module object, but the methods above capture nothing, so an
    // empty one is enough.
    struct Nothing final : react::IReactNonAbiValue {};
    return std::make_shared<Nothing>();
  };
}

// The module that test scripts steer the run with. Its methods settle promises in different ways,
// emit events, kill the web process and, through `report`, hand over the result and end the run.
// Its constructor and destructor count instances, which shows when the host replaces its modules.
class Probe {
 public:
  // The strings are the names scripts call; MakeModuleProvider<Probe> uses this function to expose
  // the members.
  static void RegisterMembers(react::ModuleRegistrar<Probe>& r) {
    r.Event("onTick", &Probe::onTick);
    r.Method("text", &Probe::Text);
    r.Method("flag", &Probe::Flag);
    r.Method("fail", &Probe::Fail);
    r.Method("drop", &Probe::Drop);
    r.Method("settleTwice", &Probe::SettleTwice);
    r.Method("flood", &Probe::Flood);
    r.Method("onUiThread", &Probe::OnUiThread);
    r.Method("instance", &Probe::Instance);
    r.Method("killWebProcess", &Probe::KillWebProcess);
    r.Method("report", &Probe::Report);
  }
  // Numbers start at 1 after each Reset, so the script can tell the first instance from its
  // replacement.
  Probe() : number_(++g_recorder.created) {
    // Taken at the moment the second instance appears: 1 means the first was already destroyed, 0
    // would mean that the two overlapped.
    if (number_ == 2) g_recorder.destroyedBeforeSecond = g_recorder.destroyed.load();
    std::lock_guard lock(g_recorder.mutex);
    g_recorder.createdAt.push_back(std::chrono::steady_clock::now());
  }
  ~Probe() { ++g_recorder.destroyed; }
  void Initialize(const std::shared_ptr<react::IReactContext>& context) {
    g_recorder.OnModuleThread();
    // Kept for OnUiThread, which needs the dispatcher.
    context_ = context;
  }

  void Text(std::string value, react::ReactPromise<JSValue> promise) {
    g_recorder.OnModuleThread();
    promise.Resolve(JSValue{value});
  }
  void Flag(bool value, react::ReactPromise<bool> promise) { promise.Resolve(value); }
  void Fail(std::string message, react::ReactPromise<void> promise) { promise.Reject(message); }
  // The promise is destroyed unsettled on return, and the script sees that as a rejection with
  // "Promise destroyed.".
  void Drop(react::ReactPromise<void>) {}
  // Only the first call may count; the script expects true, neither the rejection nor the later
  // false.
  void SettleTwice(react::ReactPromise<bool> promise) {
    promise.Resolve(true);
    promise.Reject("too late");
    promise.Resolve(false);
  }
  // Emits threads × perThread events from as many threads; the sequence number is taken with the
  // emission under one lock, so the order of emission is the order of the numbers.
  void Flood(std::string threads, std::string perThread, react::ReactPromise<void> promise) {
    std::mutex order;
    int64_t next = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < std::stoi(threads); ++t) {
      // `t` and `count` are copied because the loop goes on changing `t`, while `order` and `next`
      // are shared by reference and outlive the workers thanks to the joins below.
      workers.emplace_back([&, t, count = std::stoi(perThread)] {
        for (int i = 0; i < count; ++i) {
          // Held over both next++ and the emission. With the number taken outside it, two threads
          // could emit 5 before 4 and the script would see a wrong order that the host did not
          // cause.
          std::lock_guard lock(order);
          // The keys are deliberately unsorted; the script expects them as a, b, seq, thread.
          onTick(JSValueObject{{"thread", int64_t{t}}, {"seq", next++}, {"b", 1}, {"a", "x"}});
        }
      });
    }
    // Every event has been emitted before the promise resolves, which is what lets the script ask
    // for the full count at settlement.
    for (auto& worker : workers) worker.join();
    promise.Resolve();
  }
  // Posted to the UI thread, where a task that awaits work finished on another thread resumes.
  void OnUiThread(react::ReactPromise<JSValue> promise) {
    context_->UIDispatcher()->Post([promise] {
      // Owning the default main context is what marks the UI thread here; the same question after
      // the co_await shows where the task resumed.
      const bool onUi = g_main_context_is_owner(g_main_context_default());
      // Dropped at once: the task runs on by itself.
      [[maybe_unused]] support::Task<void> detached = [](react::ReactPromise<JSValue> p,
                                                         bool ui) -> support::Task<void> {
        auto [async, completer] = support::MakeAsync<int>();
        // The thread gets its own copy of the completer, so it needs nothing from the coroutine's
        // frame and can be detached.
        std::thread([completer = completer] { completer.Complete(7); }).detach();
        const int seven = co_await std::move(async);
        p.Resolve(JSValue{
            JSValueObject{{"ui", ui},
                          {"resumedOnUi", g_main_context_is_owner(g_main_context_default()) != 0},
                          {"value", int64_t{seven}}}});
      }(promise, onUi);
    });
  }
  void Instance(react::ReactPromise<JSValue> promise) {
    promise.Resolve(JSValue{int64_t{number_}});
  }
  void KillWebProcess(react::ReactPromise<void>) {
    // SIGKILL cannot be caught, so the page gets no chance to end in an orderly way and the host
    // sees a real crash.
    for (int pid : WebProcesses()) kill(pid, SIGKILL);
  }
  // Stores the script's result, answers the call and asks for the window to close, which ends
  // RunApp. The close is only posted, so the method returns first.
  void Report(std::string json, react::ReactPromise<void> promise) {
    {
      // The block ends the lock before the promise is settled and the close is posted.
      std::lock_guard lock(g_recorder.mutex);
      g_recorder.report = std::move(json);
    }
    promise.Resolve();
    CloseAllWindows();
  }

  // Bound to the event name in RegisterMembers; calling it emits to the page's listeners.
  react::EventMember onTick;

 private:
  int number_;
  std::shared_ptr<react::IReactContext> context_;
};

// The test's script runs as the application; whatever run() returns is reported as JSON.
std::string Bundle(const std::string& body) {
  // Wraps the body in run() and registers a runnable under the component name RunApp configures. A
  // thrown error or rejection is reported as an object with `failed`, so a broken script ends the
  // run at once instead of at the timeout.
  return R"JS(
const P = nativeModuleProxy.Probe, E = nativeModuleProxy.Echo;
async function run() {
)JS" + body +
         R"JS(
}
__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', (params) => {
  run(params).then((result) => P.report(JSON.stringify(result)),
                   (error) => P.report(JSON.stringify({ failed: String(error) + ' ' + error.stack })));
});
)JS";
}

// Gives a null value for a missing key and for anything that is not an object, so a check on an
// incomplete report fails as a plain mismatch. The reference points into `object`, or to the
// static value, and is good only as long as `object` lives.
const JSValue& At(const JSValue& object, const char* key) {
  static const JSValue missing;
  if (object.Type() != JSValueType::Object) return missing;
  auto found = object.AsObject().find(key);
  return found == object.AsObject().end() ? missing : found->second;
}

class HostEndToEnd : public ::testing::Test {
 protected:
  // The recorder outlives each test, so counts and threads of the previous run are cleared first.
  void SetUp() override { g_recorder.Reset(); }

  // Runs the bundle with Probe and Echo and returns its report.
  JSValue Run(const std::string& body) {
    folder.WriteBundle(Bundle(body));
    result = RunApp(
        folder, {Package({{"Probe", react::MakeModuleProvider<Probe>()}, {"Echo", EchoModule()}})});
    // Not fatal: the function returns a value, and the report may still tell more about what went
    // wrong.
    EXPECT_FALSE(result.timedOut);
    std::lock_guard lock(g_recorder.mutex);
    // ParseWire throws on empty text, so a run that never reported gives null instead.
    if (g_recorder.report.empty()) return JSValue{};
    JSValue report = host::runtime::ParseWire(g_recorder.report);
    // `failed` is there only when the script itself threw; its message and stack go into the test
    // output.
    if (At(report, "failed").Type() != JSValueType::Null) ADD_FAILURE() << g_recorder.report;
    return report;
  }

  AppFolder folder;
  RunResult result;
};

TEST_F(HostEndToEnd, ReaderSeesRealJsValuesByKindAndTheWriterSendsThemBack) {
  const JSValue report = Run(R"JS(
    const back = await E.echo(NaN, 2 ** 53, -0, 1.5, Infinity, -Infinity, 2 ** 63, -(2 ** 63), 7,
                              'é\u2028', true, null, undefined, { b: { c: [1, { d: 2.5 }] }, a: 'x' },
                              [1, [2, [3]]]);
    const s = await E.specials();
    return {
      nan: Number.isNaN(back[0]), big: back[1] === 2 ** 53, zero: Object.is(back[2], 0),
      infinities: back[4] === Infinity && back[5] === -Infinity, outside: back[6] === 2 ** 63,
      nested: back[13].b.c[1].d === 2.5 && back[14][1][1][0] === 3,
      specials: Number.isNaN(s.nan) && Object.is(s.negativeZero, -0) && s.infinity === Infinity &&
                s.int64Max === 2 ** 63,
      text: s.text === '</script>\u2028 \u{1F600} \uFFFD end',
      proto: Object.getPrototypeOf(s) === Object.prototype && Object.hasOwn(s, '__proto__') &&
             s.__proto__.polluted === true && ({}).polluted === undefined,
    };
  )JS");
  // The script has already compared the values on its side, because a report sent as JSON could
  // not carry NaN, infinities or -0.
  for (const char* check :
       {"nan", "big", "zero", "infinities", "outside", "nested", "specials", "text", "proto"})
    EXPECT_EQ(At(report, check), JSValue{true}) << check;
  EXPECT_EQ(result.windowTitle, "Pandrel");

  // From here on the same call is checked from the native side: the arguments as the reader
  // delivered them.
  std::lock_guard lock(g_recorder.mutex);
  ASSERT_EQ(g_recorder.echoed.size(), 1u);
  const JSValueArray& args = g_recorder.echoed[0].AsArray();
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(args[0].Type(), JSValueType::Double);
  EXPECT_TRUE(std::isnan(args[0].AsDouble()));
  // 2 ** 53 is a whole number within 64 bits, so it arrives as Int64 and not as Double.
  EXPECT_EQ(args[1], JSValue{int64_t{9007199254740992}});
  EXPECT_EQ(args[2], JSValue{int64_t{0}});  // -0 is an integer: it arrives as Int64 0
  EXPECT_EQ(args[3], JSValue{1.5});
  EXPECT_EQ(args[4], JSValue{std::numeric_limits<double>::infinity()});
  EXPECT_EQ(args[5], JSValue{-std::numeric_limits<double>::infinity()});
  EXPECT_EQ(args[6], JSValue{9223372036854775808.0});  // outside 64 bits: Double
  // -(2 ** 63) is exactly the smallest int64 and still fits, whereas its positive counterpart
  // above does not.
  EXPECT_EQ(args[7], JSValue{std::numeric_limits<int64_t>::min()});
  EXPECT_EQ(args[8], JSValue{int64_t{7}});
  EXPECT_EQ(args[9], JSValue{"\xc3\xa9\xe2\x80\xa8"});
  EXPECT_EQ(args[10], JSValue{true});
  EXPECT_EQ(args[11], JSValue{});
  // undefined among the arguments arrives as null, the same as the real null before it, and keeps
  // its position.
  EXPECT_EQ(args[12], JSValue{});
  EXPECT_EQ(
      args[13],
      (JSValue{JSValueObject{
          {"a", "x"},
          {"b", JSValueObject{{"c", JSValueArray{int64_t{1}, JSValueObject{{"d", 2.5}}}}}}}}));
  EXPECT_EQ(
      args[14],
      (JSValue{JSValueArray{int64_t{1}, JSValueArray{int64_t{2}, JSValueArray{int64_t{3}}}}}));
}

// Strings longer than the host hands over in one piece (a file's Base64) arrive whole and in
// place, characters across the cuts included.
TEST_F(HostEndToEnd, LongStringsComeBackWholeAndInTheirPlaces) {
  // In `first` the é begins one byte before the script's `part` size, so it crosses a cut made
  // there. The repeated group is 4 characters but 6 bytes of UTF-8, about 12 MiB in all, and each
  // of its characters needs care in script text. `second` has 2 * part + 1 bytes, so it leaves a
  // single byte over. The short string between them shows that order is kept, and `after` that
  // nothing is left over for the next call.
  const JSValue report = Run(R"JS(
    const part = 4 * 1024 * 1024;
    const first = 'a'.repeat(part - 1) + '\u00e9' + '<\u2028"\\'.repeat(part / 2) + '\u{1F600}';
    const second = 'b'.repeat(2 * part + 1);
    const back = await E.echo(first, 'between', second);
    const text = await P.text(second);
    return {
      first: back[0] === first, between: back[1] === 'between', second: back[2] === second,
      text: text === second, after: (await P.text('small')) === 'small',
    };
  )JS");
  for (const char* check : {"first", "between", "second", "text", "after"})
    EXPECT_EQ(At(report, check), JSValue{true}) << check;
}

TEST_F(HostEndToEnd, ParametersAreCoercedFromJsValues) {
  const JSValue report = Run(R"JS(
    return {
      texts: await Promise.all([P.text(3), P.text(2.5), P.text(true), P.text(null), P.text(2 ** 53),
                                P.text(-0), P.text(1e-7), P.text({ a: 1 }), P.text(), P.text('é', 'extra')]),
      flags: await Promise.all([P.flag('false'), P.flag(0), P.flag(NaN), P.flag(''), P.flag({}),
                                P.flag(-1), P.flag()]),
    };
  )JS");
  // Whole numbers print without a fraction, 1e-7 comes out as "0", and null, an object or a
  // missing argument gives the empty string. A surplus argument is ignored, so ('é', 'extra')
  // gives just é.
  EXPECT_EQ(At(report, "texts"), (JSValue{JSValueArray{"3", "2.5", "true", "", "9007199254740992",
                                                       "0", "0", "", "", "\xc3\xa9"}}));
  // This is not JavaScript truthiness: NaN gives true and {} gives false. Any non-empty text
  // counts as true, even 'false'.
  EXPECT_EQ(At(report, "flags"),
            (JSValue{JSValueArray{true, false, true, false, false, true, false}}));
}

TEST_F(HostEndToEnd, PromisesSettleOnceAndRejectWithErrorObjects) {
  // `shape` copies the fields out by hand because an Error's message is not enumerable and
  // JSON.stringify would leave it out.
  const JSValue report = Run(R"JS(
    const shape = (e) => ({ isError: e instanceof Error, code: e.code, message: e.message,
                            userInfo: e.userInfo });
    return {
      rejected: await P.fail('it broke').then(() => 'resolved', shape),
      dropped: await P.drop().then(() => 'resolved', shape),
      twice: await P.settleTwice(),
      nothing: await P.text('x').then(() => P.flag(true)).then(() => null),
      unknown: [globalThis.__turboModuleProxy('Nope'), typeof nativeModuleProxy.Nope,
                __turboModuleProxy('Probe') === nativeModuleProxy.Probe,
                Object.keys(nativeModuleProxy).join(), Object.keys(nativeModuleProxy.Echo).join()],
    };
  )JS");
  const JSValueObject rejected{
      {"isError", true}, {"code", "EUNSPECIFIED"}, {"message", "it broke"}, {"userInfo", nullptr}};
  EXPECT_EQ(At(report, "rejected"), JSValue{rejected});
  // The rejection of a dropped promise has the same form as an explicit one, so only the message
  // is changed.
  JSValueObject destroyed = rejected;
  destroyed["message"] = "Promise destroyed.";
  EXPECT_EQ(At(report, "dropped"), JSValue{destroyed});
  EXPECT_EQ(At(report, "twice"), JSValue{true}) << g_recorder.report;
  // An unknown module is null from __turboModuleProxy but undefined on nativeModuleProxy. Both
  // ways give the same object for a known module, and the names are listed in the order they were
  // added.
  EXPECT_EQ(At(report, "unknown"),
            (JSValue{JSValueArray{nullptr, "undefined", true, "Probe,Echo", "echo,specials"}}));
}

TEST_F(HostEndToEnd, ModulesRunOnOneModuleThreadAndTheDispatcherOnTheUiThread) {
  // This one call covers both threads: Initialize records the module thread, and the method posts
  // its work to the UI thread.
  const JSValue report = Run("return await P.onUiThread();");
  EXPECT_EQ(report,
            (JSValue{JSValueObject{{"ui", true}, {"resumedOnUi", true}, {"value", int64_t{7}}}}));
  std::lock_guard lock(g_recorder.mutex);
  ASSERT_EQ(g_recorder.moduleThreads.size(), 1u);
  // RunApp drives the main loop on the test's own thread, so this thread is the UI thread, and the
  // module thread has to be another.
  EXPECT_NE(*g_recorder.moduleThreads.begin(), std::this_thread::get_id());
}

TEST_F(HostEndToEnd, EventsFromManyThreadsArriveInOrderBeforeTheLaterSettlement) {
  // The first listener compares each seq with its own counter from 0, so a lost, doubled or
  // swapped event turns inOrder false for good. The second removes itself while the event is being
  // delivered, which must neither call it again nor make the first one miss an event. The count is
  // read directly after the await, with no time for late events.
  const JSValue report = Run(R"JS(
    const emitter = __fbBatchedBridge.getCallableModule('RCTDeviceEventEmitter');
    let count = 0, next = 0, inOrder = true, keys = true, once = 0;
    emitter.addListener('onTick', (p) => {
      inOrder = inOrder && p.seq === next++;
      keys = keys && Object.keys(p).join() === 'a,b,seq,thread';
      count++;
    });
    const subscription = emitter.addListener('onTick', () => { once++; subscription.remove(); });
    await P.flood('8', '2500');
    return { countAtSettlement: count, inOrder, keys, once };
  )JS");
  // 8 threads times 2500 events make 20000.
  EXPECT_EQ(report, (JSValue{JSValueObject{{"countAtSettlement", int64_t{20000}},
                                           {"inOrder", true},
                                           {"keys", true},
                                           {"once", int64_t{1}}}}));
}

TEST_F(HostEndToEnd, AWebProcessCrashStartsANewInstanceWithNewModules) {
  // The first page kills its own process and then waits on a promise that never settles, so it
  // cannot report. The host's replacement page runs the same bundle, gets number 2 and is the one
  // that answers.
  const JSValue report = Run(R"JS(
    const n = await P.instance();
    if (n === 1) {
      await P.killWebProcess();
      return new Promise(() => {});  // this page is gone
    }
    return { n };
  )JS");
  EXPECT_EQ(report, (JSValue{JSValueObject{{"n", int64_t{2}}}}));
  EXPECT_EQ(g_recorder.destroyedBeforeSecond, 1);  // the first module went before the second came
  // The second instance is destroyed too by the time RunApp returns.
  EXPECT_EQ(g_recorder.destroyed, 2);
}

TEST_F(HostEndToEnd, ThePageStaysConfinedToTheBundle) {
  // Lies next to the Bundle folder, so only a path that climbs out of the bundle reaches it.
  folder.WriteFile("secret.txt", "outside");
  folder.WriteFile("Bundle/assets/inside.txt", "inside");
  // Space, '#' and '%' all have to be percent-encoded in the request and decoded again by the host
  // to find this file.
  folder.WriteFile("Bundle/assets/a b #%.txt", "spaced");
  // Opening a FIFO without O_NONBLOCK waits for a writer, on the UI thread.
  ASSERT_EQ(mkfifo((folder.Path() / "Bundle" / "assets" / "fifo").c_str(), 0600), 0);
  // `fetches` turns each failure into 'refused', so one string comparison covers every way a
  // request can fail. The navigation and the reload would only take effect later, hence the wait
  // of 1500 ms before the script checks that the address and the module instance are still the
  // same.
  const JSValue report = Run(R"JS(
    const fetches = async (url) => { try { return await (await fetch(url)).text(); } catch { return 'refused'; } };
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const before = await P.instance();
    const opened = window.open('pandrel://app/', '_blank');
    location.href = 'https://example.invalid/';
    location.reload();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    return {
      inside: await fetches('assets/inside.txt'),
      spaced: await fetches('assets/a%20b%20%23%25.txt'),
      fifo: await fetches('assets/fifo'),
      folder: await fetches('assets'),
      file: await fetches('file:///etc/hostname'),
      dotdot: await fetches('%2e%2e/secret.txt'),
      encoded: await fetches('assets%2f..%2f..%2fsecret.txt'),
      opened: opened === null,
      frameHasNoBridge: frame.contentWindow.nativeModuleProxy === undefined,
      stillHere: location.href === 'pandrel://app/' && before === await P.instance(),
    };
  )JS");
  EXPECT_EQ(report, (JSValue{JSValueObject{{"inside", "inside"},
                                           {"spaced", "spaced"},
                                           {"fifo", "refused"},
                                           {"folder", "refused"},
                                           {"file", "refused"},
                                           {"dotdot", "refused"},
                                           {"encoded", "refused"},
                                           {"opened", true},
                                           {"frameHasNoBridge", true},
                                           {"stillHere", true}}}));
  // Neither the frame nor the popup nor the reload led to a second set of modules.
  EXPECT_EQ(g_recorder.created, 1);
}

TEST_F(HostEndToEnd, ABundlesOwnAppRegistryIsStartedWithTheRootElement) {
  // Written without the Bundle() wrapper, which would register with the default AppRegistry that
  // this script replaces. The root element is compared inside the page because a DOM node cannot
  // go into the JSON report.
  folder.WriteBundle(R"JS(
    const defaults = __fbBatchedBridge.getCallableModule('AppRegistry');
    __fbBatchedBridge.registerCallableModule('AppRegistry', {
      runApplication(appKey, params) {
        nativeModuleProxy.Probe.report(JSON.stringify({
          appKey, keys: Object.keys(params).join(), initialProps: params.initialProps,
          rootIsTheDiv: params.rootTag === document.getElementById('root'),
          defaultsWereThere: typeof defaults.registerComponent === 'function' &&
                             typeof defaults.registerRunnable === 'function',
        }));
      },
    });
  )JS");
  result = RunApp(folder, {Package({{"Probe", react::MakeModuleProvider<Probe>()}})});
  EXPECT_FALSE(result.timedOut);
  std::lock_guard lock(g_recorder.mutex);
  // An application configured without properties still gets an empty initialProps object, not
  // null.
  EXPECT_EQ(host::runtime::ParseWire(g_recorder.report),
            (JSValue{JSValueObject{{"appKey", "QuorloQ5"},
                                   {"keys", "rootTag,initialProps"},
                                   {"initialProps", JSValueObject{}},
                                   {"rootIsTheDiv", true},
                                   {"defaultsWereThere", true}}}));
}

TEST(HostWindow, TheDefaultAppRegistryShowsWhatARegisteredComponentReturns) {
  AppFolder folder;
  // No module is involved here: the component's element is found by looking into the page from
  // outside.
  folder.WriteBundle(R"JS(
    __fbBatchedBridge.getCallableModule('AppRegistry').registerComponent('QuorloQ5', () => (props) => {
      const p = document.createElement('p');
      p.id = 'shown';
      p.textContent = 'props ' + JSON.stringify(props);
      return p;
    });
  )JS");
  std::string shown;
  // Asked on every tick until the element exists. An empty string means "not yet", so returning
  // false keeps the run going until the timeout.
  const RunResult result = RunApp(folder, {}, std::chrono::seconds(30), [&](void* view) {
    shown = EvaluateInPage(view, "document.querySelector('#root > #shown')?.textContent ?? ''");
    return !shown.empty();
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(shown, "props {}");
}

TEST(HostWindow, DevelopmentFeaturesAreOffAndTheWindowIsAsConfigured) {
  AppFolder folder;
  // An empty runnable is enough, since only the window and the webview's settings are looked at.
  folder.WriteBundle(
      "__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', () => {});");
  // Starts as the opposite of what is expected, and the sizes start at 0, so the test fails if the
  // callback never ran.
  bool developerExtras = true;
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
  const RunResult result = RunApp(folder, {}, std::chrono::seconds(30), [&](void* view) {
    developerExtras = webkit_settings_get_enable_developer_extras(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // The smallest the user can make it: still room for the application's two panels.
    gtk_widget_get_size_request(window, &minWidth, &minHeight);
    // One look is enough, so the window closes at the first tick that finds a webview.
    return true;
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(developerExtras);  // no inspector, no "Inspect Element"
  EXPECT_EQ(width, 1080);
  EXPECT_EQ(height, 760);
  EXPECT_EQ(minWidth, 800);
  EXPECT_EQ(minHeight, 600);
  EXPECT_EQ(result.windowTitle, "Pandrel");
}

// The host has no development features: switching one off is accepted, switching one on refused.
TEST(HostWindow, DevelopmentFeaturesCannotBeSwitchedOn) {
  // The host is built but not started: a setting is refused in the setter itself, before there is
  // any page.
  auto app = host::webkit::WebKitAppBuilder().Build();
  react::IReactInstanceSettings& settings = app->ReactHost().InstanceSettings();
  EXPECT_NO_THROW(settings.SetUseFastRefresh(false));
  EXPECT_NO_THROW(settings.SetUseDirectDebugger(false));
  EXPECT_NO_THROW(settings.SetUseDeveloperSupport(false));
  EXPECT_THROW(settings.SetUseFastRefresh(true), std::invalid_argument);
  EXPECT_THROW(settings.SetUseDirectDebugger(true), std::invalid_argument);
  EXPECT_THROW(settings.SetUseDeveloperSupport(true), std::invalid_argument);
}

// Only the development start has developer support; fast refresh and a debugger it has not either.
TEST(HostWindow, TheDevelopmentStartHasDeveloperSupportAlone) {
  // The argument is what selects the development start; without it, SetUseDeveloperSupport(true)
  // throws, as the test above shows.
  auto app = host::webkit::WebKitAppBuilder(true).Build();
  react::IReactInstanceSettings& settings = app->ReactHost().InstanceSettings();
  EXPECT_NO_THROW(settings.SetUseDeveloperSupport(true));
  EXPECT_THROW(settings.SetUseFastRefresh(true), std::invalid_argument);
  EXPECT_THROW(settings.SetUseDirectDebugger(true), std::invalid_argument);
}

// The development start: "reload" on standard input and the page's location.reload() are the
// host's own reload (the modules are released and made again, on a new page), and the end of
// standard input ends the program.
TEST_F(HostEndToEnd, TheDevelopmentStartReloadsOnStandardInputAndEndsWithIt) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);  // no web process may hold the writing end
  // The real standard input is put aside, because the tests that follow in this process need it
  // back.
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  // Standard input is now the only reading end. The writing end stays with the test, and closing
  // it is what the host sees as the end of input.
  close(input[0]);
  // The instance number goes into the title, which the callback below reads to know how far the
  // run has come.
  folder.WriteBundle(R"JS(
    __fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', async () => {
      document.title = 'instance ' + await nativeModuleProxy.Probe.instance();
    });
  )JS");
  bool reloadSent = false;
  result = RunApp(
      folder, {Package({{"Probe", react::MakeModuleProvider<Probe>()}})}, std::chrono::seconds(30),
      [&](void* view) {
        const std::string title = EvaluateInPage(view, "document.title");
        // The old title can still be there at the next ticks, so the flag keeps a second "reload"
        // from being sent.
        if (title == "instance 1" && !reloadSent) {
          EXPECT_EQ(write(input[1], "reload\n", 7), 7);
          reloadSent = true;
        } else if (title == "instance 2") {
          // The title is changed before the reload is asked for, so later ticks on the old page no
          // longer match "instance 2" and ask only once.
          EvaluateInPage(view, "document.title = 'reloading'; location.reload(); 'asked'");
        } else if (title == "instance 3" && input[1] >= 0) {
          // The -1 marks the descriptor as closed, for later ticks and for the cleanup after the
          // run.
          close(std::exchange(input[1], -1));
        }
        return false;  // the window is closed by the end of the input alone
      },
      true);
  // Restored ahead of the expectations, so a failing one cannot leave the pipe in place of
  // standard input.
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  if (input[1] >= 0) close(input[1]);
  EXPECT_FALSE(result.timedOut);
  // One instance each for the start, for the line on standard input and for location.reload().
  EXPECT_EQ(g_recorder.created, 3);
  EXPECT_EQ(g_recorder.destroyedBeforeSecond, 1);  // the first went before the second came
  EXPECT_EQ(g_recorder.destroyed, 3);
}

// One way for a bundle to fail, with the error text the page shows for it.
struct BrokenBundle {
  const char* name;
  const char* script;  // nullptr: no bundle file at all
  const char* error;
  const char* printed = nullptr;  // the error as stderr gets it, when not as it is
};

class BundleErrorPage : public ::testing::TestWithParam<BrokenBundle> {};

// Each case has to show the same error in two places: on the error page, read through the webview,
// and in a single line on stderr.
TEST_P(BundleErrorPage, NamesTheFileAndTheErrorOnThePageAndOnceOnStderr) {
  AppFolder folder;
  if (GetParam().script) folder.WriteBundle(GetParam().script);
  std::string page;
  ::testing::internal::CaptureStderr();
  // The page has no 'error' element until the failure is shown, so an empty answer means another
  // tick. File and error are then joined with "|" to be compared as one string.
  const RunResult result = RunApp(folder, {}, std::chrono::seconds(30), [&](void* view) {
    page = EvaluateInPage(view, "document.getElementById('error')?.textContent ?? ''");
    if (page.empty()) return false;
    page = EvaluateInPage(view, "document.getElementById('file').textContent") + "|" + page;
    return true;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.timedOut);
  // The file is named by its full path, special characters of the folder name included, and not by
  // a URL.
  const std::string bundle = (folder.Path() / "Bundle" / "index.windows.bundle").string();
  EXPECT_EQ(page, bundle + "|" + GetParam().error);
  EXPECT_NE(err.find("pandrel: the bundle " + bundle + " could not be run: " +
                     (GetParam().printed ? GetParam().printed : GetParam().error) + "\n"),
            std::string::npos)
      << err;
  // Counts the "pandrel: " prefixes in the output. Each search begins one character after the last
  // hit, so the loop moves on and stops at npos.
  size_t lines = 0;
  for (size_t at = err.find("pandrel: "); at != std::string::npos;
       at = err.find("pandrel: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

// In the last case the page shows the control characters as they are, while stderr gets them
// spelled out: the newline becomes \x0A, so the forged line stays inside the one real message.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleErrorPage,
    ::testing::Values(
        BrokenBundle{"Missing", nullptr, "No such file or directory"},
        BrokenBundle{"Throws", "throw new Error('boom at load');", "Error: boom at load"},
        BrokenBundle{"SyntaxError", "let = ;", "SyntaxError: Unexpected token ';'"},
        BrokenBundle{"NoComponent", "1;", "Error: \"QuorloQ5\" has not been registered."},
        // A terminal would take these for its own: a title set by OSC, a screen cleared by CSI.
        BrokenBundle{"TerminalControls",
                     "throw new Error('\\x1b]0;owned\\x07\\x1b[2J\\nforged line');",
                     "Error: \x1b]0;owned\x07\x1b[2J\nforged line",
                     "Error: \\x1B]0;owned\\x07\\x1B[2J\\x0Aforged line"}),
    [](const auto& info) { return info.param.name; });

// The page's console and its uncaught errors reach the host's debug log with where they came from,
// only when G_MESSAGES_DEBUG asks for it; otherwise nothing of the page is written at all.
class PageLog : public HostEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(PageLog, ConsoleAndUncaughtErrorsReachTheDebugLogOnlyWhenAsked) {
  const bool on = GetParam();
  // g_getenv may return a pointer into the environment, which the change below can invalidate, so
  // the value is copied. The pointer itself later serves only to tell whether the variable was
  // set.
  const char* before = g_getenv("G_MESSAGES_DEBUG");
  const std::string saved = before ? before : "";
  if (on)
    g_setenv("G_MESSAGES_DEBUG", "Pandrel-Host", TRUE);
  else
    g_unsetenv("G_MESSAGES_DEBUG");
  // The report is a call, which reaches the host after every message the page sent before it.
  const std::string body = R"JS(
  const thrown = new Promise((resolve) => window.addEventListener('error', resolve, { once: true }));
  const rejected =
      new Promise((resolve) => window.addEventListener('unhandledrejection', resolve, { once: true }));
  console.warn('careful', { n: 1 });
  setTimeout(() => { null.boom(); }, 0);
  Promise.reject(new Error('nobody waits'));
  await thrown;
  await rejected;
  return 'done';
)JS";
  // Run wraps the same body in the same way, so line numbers counted in this text match those of
  // the file the page loads.
  const std::string bundle = Bundle(body);
  const auto lineOf = [&](const char* text) {
    return std::to_string(1 + std::count(bundle.begin(), bundle.begin() + bundle.find(text), '\n'));
  };
  // GLib writes debug records to standard output (the journal when that is where it goes).
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Runs with both streams captured, so whatever the host or the page writes in the meantime ends
  // up in `out` or `err`.
  const JSValue report = Run(body);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Put back ahead of the expectations, because the variable would otherwise carry over into later
  // tests; one that was unset before is removed again.
  if (before)
    g_setenv("G_MESSAGES_DEBUG", saved.c_str(), TRUE);
  else
    g_unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(report, JSValue{"done"});
  if (!on) {
    // Both streams are searched, for the log domain's prefix and for a word of each message, so a
    // message is noticed even when it is written without the prefix.
    for (const char* trace : {"Pandrel-", "careful", "boom", "nobody waits"})
      EXPECT_EQ((out + err).find(trace), std::string::npos) << out << err;
    return;
  }
  // One record each, naming the level, the bundle's line it came from and what it said.
  const struct {
    const char* level;
    const char* lineOfSource;
    const char* text;
  } records[] = {
      {"warn", "console.warn", "careful {\"n\":1}"},
      {"uncaught", "null.boom", "TypeError: null is not an object"},
      {"unhandledrejection", "nobody waits", "Error: nobody waits"},
  };
  // Every record is looked for from the start of the output, so the order in which the three
  // arrive does not matter.
  for (const auto& record : records) {
    bool found = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line) && !found;) {
      found = line.find("Pandrel-Host-DEBUG") != std::string::npos &&
              line.find(std::string("page ") + record.level + " at ") != std::string::npos &&
              line.find("index.windows.bundle:" + lineOf(record.lineOfSource) + ":") !=
                  std::string::npos &&
              line.find(record.text) != std::string::npos;
    }
    EXPECT_TRUE(found) << record.level << " not logged in:\n" << out;
  }
}

// Runs the test once with logging asked for and once without.
INSTANTIATE_TEST_SUITE_P(Cases, PageLog, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace pandrel::testing
