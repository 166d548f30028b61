// The React host against bare WebKitGTK, measured in the same run (needs a display: run it under
// Xvfb, e.g. bench/run_host_bench.sh):
// - call round trip through the whole bridge vs a bare script message answered by a bare script
//   evaluation, sequential and pipelined;
// - 100,000 events emitted from another thread, all reaching JavaScript in order;
// - the first start (which installs the pixel font and refreshes the fontconfig cache of the
//   user's fonts folder) vs a later one, exec to runApplication, with peak memory (start-up against
//   a bare window is bench/startup_bench.py's).
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/js_value.h"
#include "bridge/module.h"
#include "bridge/promise.h"
#include "host/pixel_font.h"
#include "host/runtime/outbox.h"
#include "host/runtime/wire.h"
#include "host/startup.h"
#include "host/webkit/webkit_host.h"

namespace {

namespace fs = std::filesystem;
using react::JSValue;

constexpr int kBatch = 200;   // sequential round trips per batch
constexpr int kBatches = 15;  // of each side, alternating
// Calls started together in one round, before any of them is awaited.
constexpr int kPipelined = 20000;
constexpr int kPipelinedRounds = 3;
constexpr int kEvents = 100000;
// Odd, so that the median is one real run: the fourth of seven.
constexpr int kStartups = 7;

// The monotonic clock is the same for all processes of the machine, so a child's reading can be
// subtracted from its parent's.
int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Ends a run by destroying the visible top-level windows, the floor's included. The list is a
// snapshot, so destroying windows while walking it is fine, and only the list itself is freed.
// Must run on the GTK thread, which is why it is posted to the UI dispatcher.
void CloseWindows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node; node = node->next)
    if (gtk_window_get_window_type(GTK_WINDOW(node->data)) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(node->data)))
      gtk_widget_destroy(GTK_WIDGET(node->data));
  g_list_free(windows);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The one place that touches the deprecated type's accessor, so the warning is silenced for this
// function alone.
JSCValue* MessageValue(WebKitJavascriptResult* result) {
  return webkit_javascript_result_get_js_value(result);
}
#pragma GCC diagnostic pop

// The floor: a bare page in a window of its own whose messages the UI process answers with a bare
// evaluation, pipelined calls batched both ways as the bridge batches them. The bridge's page asks
// it for a batch between its own batches, so both see the same load on the machine.
constexpr char kFloorPage[] = R"JS(<!DOCTYPE html><script>
const floor = window.webkit.messageHandlers.floor;
let answered = () => {};
window.__floorReply = (ids) => answered(ids);
const roundTrip = () => new Promise((resolve) => { answered = resolve; floor.postMessage('0'); });
async function sequential(n) {
  const start = performance.now();
  for (let i = 0; i < n; i++) await roundTrip();
  return (performance.now() - start) * 1000 / n;
}
// As the bridge pipelines: one promise per call, the calls of one turn in one message, the
// answers in batches of one evaluation each.
async function pipelined(n) {
  const start = performance.now();
  const waiting = [];
  answered = (ids) => { for (const id of ids) waiting[id](); };
  const calls = [];
  for (let i = 0; i < n; i++) calls.push(new Promise((resolve) => { waiting[i] = resolve; }));
  floor.postMessage(Array.from(waiting.keys()).join('\n'));
  await Promise.all(calls);
  return n / ((performance.now() - start) / 1000);
}
window.floorRun = (kind, n) => (kind === 's' ? sequential(n) : pipelined(n))
    .then((r) => window.webkit.messageHandlers.report.postMessage(String(r)));
</script>)JS";

// Guards g_floorAnswer, which the module sets and the page's "report" handler takes. There is room
// for one pending answer, which suffices because the bundle awaits each floor batch before asking
// for the next.
std::mutex g_floorMutex;
WebKitWebView* g_floorView = nullptr;
std::optional<react::ReactPromise<JSValue>> g_floorAnswer;
// Written before the windows are told to close, and read after the application's Start has
// returned.
std::string g_report;

// Opens the floor's window. Its page posts call ids to "floor" and gets them back through
// __floorReply; when a batch is done it posts the figure to "report", which settles the promise
// that Bench::Floor left behind.
GtkWidget* CreateFloor() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view holds its own reference, so content stays valid for the connections below.
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(
      content, "script-message-received::floor",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, GtkWidget* v) {
        // The ids of the calls, one a line, answered in batches of the bridge's size.
        char* text = jsc_value_to_string(MessageValue(message));
        std::string reply;
        size_t inBatch = 0;
        // Completes the script and evaluates it without asking for a result, since the page's own
        // promises show when it has run.
        auto send = [&] {
          reply += "]);";
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), reply.c_str(), -1, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
          inBatch = 0;
        };
        // Walks the lines in place: "0\n1\n2" becomes __floorReply([0,1,2]); when it fits one
        // batch. The last id has no newline after it, so stepping over its length lands on the
        // terminator and ends the loop.
        for (const char* line = text; *line;) {
          const char* end = std::strchr(line, '\n');
          const std::string_view id(line, end ? size_t(end - line) : std::strlen(line));
          if (inBatch == 0) reply.assign("__floorReply([");
          if (inBatch > 0) reply += ',';
          reply += id;
          // A full batch goes out at once, and the next id then starts a new script.
          if (++inBatch == pandrel::host::runtime::Outbox::kMaxBatch) send();
          line = end ? end + 1 : line + id.size();
        }
        // Sends what is left of the last batch; a sequential call's single id always leaves here
        // unless the batch size is 1.
        if (inBatch > 0) send();
        g_free(text);
      }),
      view);
  g_signal_connect(
      content, "script-message-received::report",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        char* text = jsc_value_to_string(MessageValue(result));
        const double value = std::strtod(text, nullptr);
        g_free(text);
        std::lock_guard lock(g_floorMutex);
        // Settled and then cleared, so that a promise is never resolved twice.
        if (g_floorAnswer) g_floorAnswer->Resolve(JSValue{value});
        g_floorAnswer.reset();
      }),
      nullptr);
  // Registered before the page is loaded, because its script looks up messageHandlers.floor as
  // soon as it runs.
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  webkit_user_content_manager_register_script_message_handler(content, "report");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kFloorPage, "about:blank");
  gtk_widget_show_all(window);
  g_floorView = WEBKIT_WEB_VIEW(view);
  return window;
}

// The native module both kinds of run talk to. The bridge run uses ping, floor, emit and report,
// while a start-up child calls only started. Both end by closing the windows, which lets the
// application return.
class Bench {
 public:
  static void RegisterMembers(react::ModuleRegistrar<Bench>& r) {
    r.Event("onTick", &Bench::onTick);
    r.Method("ping", &Bench::Ping);
    r.Method("floor", &Bench::Floor);
    r.Method("emit", &Bench::Emit);
    r.Method("started", &Bench::Started);
    r.Method("report", &Bench::Report);
  }
  void Initialize(const std::shared_ptr<react::IReactContext>& context) { context_ = context; }
  // Does no work of its own, so its round trip costs what the bridge costs.
  void Ping(react::ReactPromise<void> promise) { promise.Resolve(); }
  // Runs a batch on the floor page and resolves with its result.
  void Floor(std::string kind, std::string count, react::ReactPromise<JSValue> promise) {
    {
      // The promise is in place before the script is posted, so the answer cannot come too early.
      std::lock_guard lock(g_floorMutex);
      g_floorAnswer = promise;
    }
    // The view belongs to the GTK thread, while this method may run on another. The count arrives
    // as text and is pasted in as a number, giving floorRun('s', 200).
    context_->UIDispatcher()->Post([script = "floorRun('" + kind + "', " + count + ")"] {
      webkit_web_view_evaluate_javascript(g_floorView, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
  // Emits from a thread of its own but joins it before returning, which keeps `this` valid for the
  // thread. The promise is resolved after the last event; the bundle reads its count of received
  // events when that promise settles, so an event overtaken by it would be missed.
  void Emit(std::string count, react::ReactPromise<void> promise) {
    std::thread([this, n = std::stoi(count), promise] {
      for (int i = 0; i < n; ++i) onTick(react::JSValueObject{{"seq", int64_t{i}}});
      promise.Resolve();
    }).join();
  }
  void Started(react::ReactPromise<void> promise) {
    // The time is taken before anything is printed. The flush matters because standard output is a
    // pipe here and would otherwise be buffered.
    std::printf("started %lld\n", static_cast<long long>(MonotonicNs()));
    std::fflush(stdout);
    promise.Resolve();
    context_->UIDispatcher()->Post(CloseWindows);
  }
  void Report(std::string json, react::ReactPromise<void> promise) {
    // Stored before the close is posted, since the closing is what lets the reader go on.
    g_report = std::move(json);
    promise.Resolve();
    context_->UIDispatcher()->Post(CloseWindows);
  }
  // Bound to the event name "onTick" by RegisterMembers; calling it emits the event.
  react::EventMember onTick;

 private:
  std::shared_ptr<react::IReactContext> context_;
};

std::shared_ptr<react::IReactPackageProvider> BenchPackage() {
  return std::make_shared<react::ModulePackageProvider>(
      react::ModulePackageProvider::Entries{{"Bench", react::MakeModuleProvider<Bench>()}});
}

// A number without a fraction may arrive from JSON as an integer, as the event count does, and one
// with a fraction as a double; both are accepted.
double Number(const JSValue& report, const char* key) {
  const JSValue& value = report.AsObject().at(key);
  return value.Type() == react::JSValueType::Int64 ? static_cast<double>(value.AsInt64())
                                                   : value.AsDouble();
}

// Writes a bundle that measures bridge and floor in turn, runs the real host on it, and returns
// the bundle's report. The bundle warms up both sides with 200 round trips, then alternates them
// and reports medians, so a single disturbed batch has little effect.
JSValue RunBridgeAndFloor(const fs::path& folder) {
  const std::string bundle = R"JS(
const B = nativeModuleProxy.Bench;
const median = (values) => values.slice().sort((x, y) => x - y)[values.length >> 1];
async function sequential(n) {
  const start = performance.now();
  for (let i = 0; i < n; i++) await B.ping();
  return (performance.now() - start) * 1000 / n;
}
async function pipelined(n) {
  const start = performance.now();
  const calls = [];
  for (let i = 0; i < n; i++) calls.push(B.ping());
  await Promise.all(calls);
  return n / ((performance.now() - start) / 1000);
}
async function events(n) {
  const emitter = __fbBatchedBridge.getCallableModule('RCTDeviceEventEmitter');
  let next = 0, inOrder = true;
  const sub = emitter.addListener('onTick', (p) => { inOrder = inOrder && p.seq === next++; });
  const start = performance.now();
  await B.emit(String(n));
  const perSecond = next / ((performance.now() - start) / 1000);
  sub.remove();
  return { eventsReceived: next, eventsInOrder: inOrder, eventsPerSecond: perSecond };
}
__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', async () => {
  await sequential(200);
  await B.floor('s', '200');
  const seq = [], seqFloor = [], pipe = [], pipeFloor = [];
  for (let i = 0; i < BATCHES; i++) {
    seqFloor.push(await B.floor('s', String(BATCH)));
    seq.push(await sequential(BATCH));
  }
  for (let i = 0; i < ROUNDS; i++) {
    pipeFloor.push(await B.floor('p', String(PIPELINED)));
    pipe.push(await pipelined(PIPELINED));
  }
  B.report(JSON.stringify({
    sequentialUs: median(seq), floorSequentialUs: median(seqFloor),
    pipelinedPerSecond: median(pipe), floorPipelinedPerSecond: median(pipeFloor),
    ...(await events(EVENTS)),
  }));
});
)JS";
  std::string text = bundle;
  // The order matters: BATCHES has to be replaced before BATCH, which it contains, or it would
  // turn into "200ES".
  for (auto [key, value] : {std::pair{"BATCHES", kBatches},
                            {"BATCH", kBatch},
                            {"ROUNDS", kPipelinedRounds},
                            {"PIPELINED", kPipelined},
                            {"EVENTS", kEvents}}) {
    // Ends because the digits put in never contain a key. The search is case-sensitive, so names
    // such as __fbBatchedBridge are left alone.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, std::string_view(key).size(), std::to_string(value));
  }
  fs::create_directories(folder / "Bundle");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // application loads it.
  std::ofstream(folder / "Bundle" / "index.windows.bundle") << text;
  auto app = pandrel::host::webkit::WebKitAppBuilder().Build();
  auto& settings = app->ReactHost().InstanceSettings();
  settings.AppendPackageProvider(BenchPackage());
  settings.SetBundleRootPath("file://" + folder.string() + "/Bundle/");
  // Named without the ".bundle" that the file on disk carries.
  settings.SetJavaScriptBundleFile("index.windows");
  app->AppWindow().Resize(1080, 760);
  app->ViewOptions().SetComponentName("QuorloQ5");
  // Has to exist before Start, because the bundle asks for a floor batch right after its own
  // warm-up.
  CreateFloor();
  // Runs until the report has closed the windows; only then is g_report filled.
  app->Start();
  return pandrel::host::runtime::ParseWire(g_report);
}

// Time from just before the fork to the child's "started" line, and the child's peak resident
// memory, which Linux gives in KiB.
struct Startup {
  double ms;
  long peakKb;
};

// Runs this program with `args` and times exec to its "started" line. `home`, when given, is the
// child's XDG_DATA_HOME and XDG_CACHE_HOME parent: a new one makes a first start.
Startup TimeChild(const std::vector<std::string>& args, const fs::path& home = {}) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  // Read before the fork, so creating the process and loading the program are part of the start.
  const int64_t begin = MonotonicNs();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe. Both original descriptors are closed
    // afterwards, leaving descriptor 1 as its only write end.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (!home.empty()) {
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Runs this same binary whatever the working directory or argv[0]. The argument pointers refer
    // to the strings in args, and the list must end in null.
    execv("/proc/self/exe", argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // With this copy open the read loop would never see the end of the stream.
  close(out[1]);
  std::string text;
  char buffer[256];
  // Reads until the child has closed its output, and only then waits for it, so a talkative child
  // cannot block on a full pipe.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would mix all children together.
  wait4(pid, &status, 0, &usage);
  const size_t at = text.find("started ");
  if (at == std::string::npos) throw std::runtime_error("the child did not start: " + text);
  // Skips the 8 characters of "started "; the conversion stops at the line's end. A difference of
  // 350000000 ns then becomes 350 ms.
  const long long started = std::stoll(text.substr(at + 8));
  return Startup{static_cast<double>(started - begin) / 1e6, usage.ru_maxrss};
}

// Picks a whole run by its time, so the memory figure is from that same run and is not a median
// itself. Needs at least one run.
Startup Median(std::vector<Startup> runs) {
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The child's branch comes first, so that its start includes none of the benchmark's own set-up.
  if (argc == 3 && std::string(argv[1]) == "--startup-child")
    return pandrel::host::RunPandrel(argv[2], BenchPackage());

  // The process id keeps runs at the same time out of each other's folders.
  const fs::path folder = fs::temp_directory_path() / ("pandrel-bench-" + std::to_string(getpid()));
  // Set before GTK starts, so that the bridge run's user data goes to the temporary folder.
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  gtk_init(nullptr, nullptr);

  const JSValue r = RunBridgeAndFloor(folder / "bridge");
  const double seq = Number(r, "sequentialUs"), floorSeq = Number(r, "floorSequentialUs");
  const double pipe = Number(r, "pipelinedPerSecond"),
               floorPipe = Number(r, "floorPipelinedPerSecond");
  std::printf(
      "sequential round trip (median of %d batches of %d): bridge %.1f us, bare WebKit floor %.1f "
      "us, ratio %.2f (target <= 1.25)\n",
      kBatches, kBatch, seq, floorSeq, seq / floorSeq);
  // These are rates, so the time ratio is the floor's over the bridge's: 50000 against 40000
  // calls/s gives 1.25.
  std::printf(
      "pipelined (%d in flight): bridge %.0f calls/s, floor (bare WebKit messages, batched as the "
      "bridge batches) %.0f/s, time ratio %.2f (target <= 1.25)\n",
      kPipelined, pipe, floorPipe, floorPipe / pipe);
  std::printf(
      "events from another thread: %lld of %d received, in order: %s, %.0f events/s (target >= "
      "50000)\n",
      static_cast<long long>(Number(r, "eventsReceived")), kEvents,
      r.AsObject().at("eventsInOrder").AsBoolean() ? "yes" : "NO", Number(r, "eventsPerSecond"));

  // Start-up: an application folder like build/app, with a bundle that reports runApplication.
  const fs::path app = folder / "app";
  fs::create_directories(app / "Bundle");
  fs::copy(fs::path(PANDREL_APP_DIR) / "Fonts", app / "Fonts", fs::copy_options::recursive);
  fs::copy(fs::path(PANDREL_APP_DIR) / "Pandrel.ico", app / "Pandrel.ico");
  // The smallest bundle that can show a start: its component does nothing but call started.
  std::ofstream(app / "Bundle" / "index.windows.bundle")
      << "__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', "
         "() => nativeModuleProxy.Bench.started());\n";
  // Only the name the child sees as its argv[0]; the program to run is found through
  // /proc/self/exe.
  const std::string self = argv[0];
  const std::vector<std::string> host{self, "--startup-child", app.string()};
  std::vector<Startup> first, later;
  const fs::path laterHome = folder / "later";
  TimeChild(host, laterHome);  // warms the caches and installs the font for the later starts
  for (int i = 0; i < kStartups; ++i) {
    // Every first start gets a folder never used before, while the later ones share the warmed
    // one. Taking them in turns spreads the machine's other load over both.
    first.push_back(TimeChild(host, folder / ("first-" + std::to_string(i))));
    later.push_back(TimeChild(host, laterHome));
  }
  const Startup f = Median(first), h = Median(later);
  std::printf(
      "first start (copies the %.1f MB pixel font, refreshes the fonts folder's cache): %.0f ms, "
      "ratio to a later start %.2f (target <= 1.2)\n",
      static_cast<double>(fs::file_size(app / "Fonts" / pandrel::host::kPixelFontFile)) / 1e6, f.ms,
      f.ms / h.ms);
  std::printf("peak memory of the UI process: later start %ld KiB, first start %ld KiB\n", h.peakKb,
              f.peakKb);
  // Removes the bundles, the copied application and the homes of all the starts together.
  fs::remove_all(folder);
  return 0;
}
