/*
 * Runs a test bundle in the real host and lets the test look into it. AppFolder puts the bundle on
 * disk, RunApp configures the host from it and drives the main loop, and a 100 ms timer calls the
 * test's onTick with the webview. Closing the window ends the run, whether asked for by onTick, by
 * the deadline or by a module through CloseAllWindows. EvaluateInPage and the window helpers
 * belong on the UI thread, while CloseAllWindows posts its work there.
 */
#include "tests/host/webkit/e2e_support.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <random>
#include <sstream>

#include "host/webkit/main_loop.h"
#include "host/webkit/webkit_host.h"

namespace pandrel::testing {

namespace fs = std::filesystem;

AppFolder::AppFolder() {
  std::random_device random;
  // The random number keeps test processes that run at the same time out of each other's folders.
  root_ = fs::temp_directory_path() / ("pandrel-e2e-" + std::to_string(random()));
  path_ = root_ / "Pandrel app #1 %41 \xc3\xa9t\xc3\xa9";
  fs::create_directories(path_ / "Bundle");
}

AppFolder::~AppFolder() {
  // With an error_code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void AppFolder::WriteBundle(const std::string& script) const {
  WriteFile("Bundle/index.windows.bundle", script);
}

void AppFolder::WriteFile(const fs::path& relative, const std::string& contents) const {
  fs::create_directories((path_ / relative).parent_path());
  std::ofstream(path_ / relative, std::ios::binary) << contents;
}

namespace {
// Gives a borrowed pointer, or null while no top-level window has a webview as its direct child.
WebKitWebView* FindWebView() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node && !found; node = node->next) {
    if (!GTK_IS_BIN(node->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // Only the list belongs to the caller; the windows in it carry no extra reference.
  g_list_free(windows);
  return found;
}

std::string WindowTitle() {
  std::string title;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node; node = node->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(node->data));
    if (t && gtk_widget_get_visible(GTK_WIDGET(node->data))) title = t;
  }
  g_list_free(windows);
  return title;
}

}  // namespace

void CloseAllWindows() {
  // The webview is looked up when the posted function runs, because GTK may be touched on the UI
  // thread only, and by then the window may be gone.
  host::webkit::MainLoopExecutor().Post([] {
    // As the close button does: the page is asked first.
    if (WebKitWebView* view = FindWebView())
      gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  });
}

namespace {
struct Tick {
  std::function<bool(void*)> onTick;
  RunResult* result;
  std::chrono::steady_clock::time_point deadline;
  // Set around onTick, which can run a nested main loop through EvaluateInPage.
  bool busy = false;
};
}  // namespace

RunResult RunApp(const AppFolder& folder,
                 std::vector<std::shared_ptr<react::IReactPackageProvider>> providers,
                 std::chrono::milliseconds timeout, std::function<bool(void*)> onTick,
                 bool development) {
  RunResult result;
  auto app = host::webkit::WebKitAppBuilder(development).Build();
  auto& settings = app->ReactHost().InstanceSettings();
  for (auto& provider : providers) settings.AppendPackageProvider(provider);
  settings.SetBundleRootPath("file://" + folder.Path().string() + "/Bundle/");
  settings.SetJavaScriptBundleFile("index.windows");
  settings.SetUseFastRefresh(false);
  settings.SetUseDirectDebugger(false);
  settings.SetUseDeveloperSupport(development);
  app->AppWindow().SetTitle("Pandrel");
  app->AppWindow().Resize(1080, 760);
  app->ViewOptions().SetComponentName("QuorloQ5");

  Tick tick{std::move(onTick), &result, std::chrono::steady_clock::now() + timeout};
  const guint source = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Tick*>(data);
        if (t.busy) return G_SOURCE_CONTINUE;  // a nested loop of the previous tick
        // Asked again on each tick until a visible window has a title; the first one found is
        // kept.
        if (t.result->windowTitle.empty()) t.result->windowTitle = WindowTitle();
        bool done = false;
        if (std::chrono::steady_clock::now() > t.deadline) {
          t.result->timedOut = true;
          done = true;
        } else if (t.onTick) {
          if (WebKitWebView* view = FindWebView()) {
            t.busy = true;
            done = t.onTick(view);
            t.busy = false;
          }
        }
        if (done) CloseAllWindows();
        // The timer stays on after a close request, so a window still open past the deadline is
        // asked again at the next tick.
        return G_SOURCE_CONTINUE;
      },
      &tick);
  app->Start();
  // The timer points at `tick` on this stack frame, so it has to go before the function returns.
  g_source_remove(source);
  return result;
}

std::string EvaluateInPage(void* webView, const std::string& script) {
  struct Wait {
    std::string value;
    bool done = false;
  } wait;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(webView), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto& w = *static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          w.value = text;
          g_free(text);
          g_object_unref(value);
        } else {
          // A script failure comes back as text starting with "error: ", in the same string as a
          // result would.
          w.value = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        w.done = true;
      },
      &wait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The callback arrives through this same main context, so the thread has to iterate it; simply
  // sleeping would keep the answer from coming.
  while (!wait.done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  return wait.value;
}

std::shared_ptr<react::IReactPackageProvider> Package(
    std::vector<std::pair<std::string, react::ReactModuleProvider>> modules) {
  struct Provider final : react::IReactPackageProvider {
    std::vector<std::pair<std::string, react::ReactModuleProvider>> modules;
    void CreatePackage(react::IReactPackageBuilder& builder) override {
      // Name and provider are passed without being moved, so the list is still whole if the host
      // creates the package again for a new instance.
      for (auto& [name, provider] : modules) builder.AddTurboModule(name, provider);
    }
  };
  auto provider = std::make_shared<Provider>();
  provider->modules = std::move(modules);
  return provider;
}

std::vector<int> WebProcesses() {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or parentheses, so its
    // end is the last ')' on the line. A process that ended meanwhile leaves the line empty and is
    // skipped.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    // Linux keeps 15 characters of a process name, which is why "WebKitWebProcess" is compared
    // without its last letter.
    if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace pandrel::testing
