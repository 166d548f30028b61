#include "host/webkit/session.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "host/runtime/crash_backoff.h"
#include "host/runtime/react_runtime.h"
#include "host/webkit/close_question.h"
#include "host/webkit/launch_failure.h"
#include "host/webkit/main_loop.h"
#include "host/webkit/navigation_policy.h"
#include "host/webkit/page_server.h"
#include "host/webkit/shutdown_signals.h"

namespace pandrel::host::webkit {
namespace {

using runtime::CrashBackoff;
using Clock = CrashBackoff::Clock;

// Only when this is 1 may a WebDriver session drive the window (end-to-end tests); the program
// takes no arguments, so nothing else can ask for it.
constexpr char kAutomationVariable[] = "PANDREL_ALLOW_AUTOMATION";
// Set only by the program for itself when it starts again in place: "DELAY_MS|T1,T2,..." with the
// delay before the page is loaded (-1: not at all) and the crashes so far (steady clock, ns).
constexpr char kRestartVariable[] = "PANDREL_RESTARTED_AFTER_CRASHES";
// The error page is shown again this long after its own process ended.
constexpr auto kErrorPageAgain = std::chrono::seconds(1);
// How long the page has to answer a close before the window closes anyway (a hung page); a
// beforeunload question it asks waits for the user instead.
constexpr auto kCloseAnswer = std::chrono::seconds(3);

bool AutomationAllowed() {
  const char* value = std::getenv(kAutomationVariable);
  return value && std::strcmp(value, "1") == 0;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ErrorPage(const std::string& heading, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pandrel</title><style>"
         "body{font-family:sans-serif;margin:2em;color:#222}code{word-break:break-all}"
         "button{font-size:1em;padding:.4em 1.2em}</style></head><body><h1>" +
         heading + "</h1>" + body + "</body></html>";
}

class WebViewPage final : public runtime::Page {
 public:
  void Attach(WebKitWebView* view) { view_ = view; }
  void Detach() { view_ = nullptr; }
  void Evaluate(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void Post(std::function<void()> work) override { executor_.Post(std::move(work)); }

 private:
  WebKitWebView* view_ = nullptr;  // UI thread
  MainLoopExecutor executor_;
};

struct Restart {
  std::optional<Clock::duration> delay;
  std::vector<Clock::time_point> crashes;
};

std::optional<Restart> TakeRestart() {
  const char* value = std::getenv(kRestartVariable);
  if (!value) return std::nullopt;
  std::istringstream in(value);
  unsetenv(kRestartVariable);
  long long delayMs = -1;
  char bar = 0;
  Restart restart;
  if (!(in >> delayMs >> bar) || bar != '|') return std::nullopt;  // not ours: a start as any other
  if (delayMs >= 0) restart.delay = std::chrono::milliseconds(delayMs);
  for (long long ns; in >> ns;) {
    restart.crashes.emplace_back(std::chrono::nanoseconds(ns));
    if (in.peek() == ',') in.get();
  }
  return restart;
}

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

class Session {
 public:
  Session(const SessionConfig& config, GtkWidget* window)
      : config_(config), window_(window), server_(config.bundleRoot, config.bundleFile) {}

  void Run() {
    CreateView();
    runtime_.emplace(
        page_,
        runtime::ReactRuntime::Config{config_.providers, config_.component, server_.BundleUrl()},
        runtime::ReactRuntime::Callbacks{
            [this](const std::string& prelude) { LoadPage(prelude); },
            [this](const runtime::ReactRuntime::BundleFailure& failure) {
              ShowBundleError(failure.loaded ? failure.error : server_.BundleReadError());
            }});
    gtk_widget_show_all(window_);
    loop_ = g_main_loop_new(nullptr, FALSE);
    ShutdownSignals signals([this] { Finish(); });
    LaunchFailureGuard launchGuard([this] { StartAgainInPlace(); });
    if (auto restart = TakeRestart()) {
      backoff_ = CrashBackoff(std::move(restart->crashes));
      if (restart->delay)
        StartAfter(*restart->delay);
      else
        ShowCrashPage();
    } else {
      runtime_->StartInstance();
    }
    g_main_loop_run(loop_);
    TearDown();
  }

 private:
  void CreateView() {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const bool automation = AutomationAllowed();
    if (automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      // A session drives the application's one view; it gets no other.
      g_signal_connect(
          context_, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, Session* self) {
            g_signal_connect(
                session, "create-web-view",
                G_CALLBACK(+[](WebKitAutomationSession*, Session* self) { return self->view_; }),
                self);
          }),
          this);
    }
    server_.Register(context_);

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, "script-message-received::pandrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    Session* self) { self->OnMessage(result); }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content_, "pandrel");

    WebKitSettings* webSettings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(webSettings,
                                                config_.developerSupport || config_.directDebugger);
    webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(webSettings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(webSettings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, "settings",
        webSettings, "is-controlled-by-automation", gboolean{automation}, nullptr));
    g_object_unref(webSettings);
    page_->Attach(view_);
    policy_.emplace(view_, context_, window_);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    Session* self) { self->OnWebProcessEnded(reason); }),
                     this);
    g_signal_connect(view_, "close",
                     G_CALLBACK(+[](WebKitWebView*, Session* self) { self->Finish(); }), this);
    g_signal_connect(
        view_, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, Session* self) -> gboolean {
          if (webkit_script_dialog_get_dialog_type(dialog) !=
              WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return FALSE;  // WebKit shows it
          self->pageAskedAboutClose_ = true;
          AskBeforeClosing(GTK_WINDOW(self->window_), dialog);
          return TRUE;
        }),
        this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, Session* self) -> gboolean {
                       self->AskPageToClose();
                       return TRUE;  // the page decides; "close" follows if it agrees
                     }),
                     this);
    // Destroyed by someone else: everything ends as on a close.
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, Session* self) { self->Finish(); }), this);
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, Session* self) -> gboolean {
                       return self->OnKey(key);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void LoadPage(const std::string& prelude) {
    showingCrashPage_ = false;
    WebKitUserScript* script =
        webkit_user_script_new(prelude.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts(content_);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    policy_->Expect(kPageUri);
    webkit_web_view_load_uri(view_, kPageUri);
    if (config_.directDebugger) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }

  // A page of the host's own, with no prelude and no bundle.
  void ShowHtml(const std::string& html) {
    webkit_user_content_manager_remove_all_scripts(content_);
    policy_->Expect(kPageUri);
    webkit_web_view_load_html(view_, html.c_str(), kPageUri);
  }

  void OnMessage(WebKitJavascriptResult* result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string message(text);
    g_free(text);
    if (showingCrashPage_ && message == crashPageToken_ + "R") {
      backoff_.Reset();  // the user asked: a new start, with the count from nothing
      runtime_->StartInstance();
      return;
    }
    runtime_->OnMessage(message);
  }

  void ShowBundleError(const std::string& error) {
    std::fprintf(stderr, "pandrel: the bundle %s could not be run: %s\n",
                 server_.BundlePath().c_str(), error.c_str());
    ShowHtml(ErrorPage("The application could not be started",
                       "<p>Bundle: <code id=\"file\">" + HtmlEscape(server_.BundlePath()) +
                           "</code></p><p>Error: <code id=\"error\">" + HtmlEscape(error) +
                           "</code></p>"));
  }

  void ShowCrashPage() {
    showingCrashPage_ = true;
    crashPageToken_ = runtime::RandomToken();
    ShowHtml(ErrorPage("The application keeps crashing",
                       "<p id=\"crashed\">Its page stopped " +
                           std::to_string(CrashBackoff::kGiveUp) +
                           " times within a minute, so it is not started again by itself.</p>"
                           "<p><button id=\"reload\" "
                           "onclick=\"window.webkit.messageHandlers.pandrel.postMessage('" +
                           crashPageToken_ + "R')\">Reload</button></p>"));
  }

  void OnWebProcessEnded(WebKitWebProcessTerminationReason reason) {
    if (finishing_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (showingCrashPage_) {
      After(kErrorPageAgain, [this] { ShowCrashPage(); });
      return;
    }
    runtime_->ReleaseInstance();  // its modules go now, not when the page is back
    const std::optional<Clock::duration> delay = backoff_.OnCrash(Clock::now());
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                                                                           : "it was ended";
    if (!delay) {
      std::fprintf(stderr,
                   "pandrel: the web view's process ended (%s), %d times within a minute; the "
                   "application is not started again until Reload is pressed\n",
                   why, CrashBackoff::kGiveUp);
      ShowCrashPage();
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
    std::fprintf(stderr,
                 "pandrel: the web view's process ended (%s); starting the application again%s\n",
                 why, ms ? (" in " + std::to_string(ms / 1000.0).substr(0, 3) + " s").c_str() : "");
    StartAfter(*delay);
  }

  void StartAfter(Clock::duration delay) {
    if (delay <= Clock::duration::zero()) {
      runtime_->StartInstance();
      return;
    }
    After(delay, [this] { runtime_->StartInstance(); });
  }

  // Runs `work` once after `delay`, unless the session ends first; a later call replaces it.
  void After(Clock::duration delay, std::function<void()> work) {
    if (timer_) g_source_remove(timer_);
    pending_ = std::move(work);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    timer_ = g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Session*>(data);
          self->timer_ = 0;
          auto work = std::move(self->pending_);
          work();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // WebKit cannot go on after a web process died before it told its PID: the instance is released
  // as for any way out, and the program starts again in this same process, counting a crash.
  [[noreturn]] void StartAgainInPlace() {
    const std::optional<Clock::duration> delay = backoff_.OnCrash(Clock::now());
    std::fprintf(stderr,
                 "pandrel: the web view's process ended while it was starting, which WebKit cannot "
                 "survive; starting again\n");
    runtime_->Stop();
    std::string state =
        std::to_string(delay ? std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count()
                             : -1) +
        "|";
    for (const auto crash : backoff_.Crashes())
      state += std::to_string(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(crash.time_since_epoch())
                       .count()) +
               ",";
    setenv(kRestartVariable, state.c_str(), 1);
    std::vector<std::string> args = OwnArguments();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "pandrel: could not start again: %s\n", std::strerror(errno));
    _exit(1);
  }

  void AskPageToClose() {
    if (finishing_) return;
    pageAskedAboutClose_ = false;
    webkit_web_view_try_close(view_);
    // A page that neither lets the window close nor asks the user is not answering; asking again
    // does not give it more time.
    if (closeTimer_) return;
    closeTimer_ = g_timeout_add(
        static_cast<guint>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kCloseAnswer).count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Session*>(data);
          self->closeTimer_ = 0;
          if (!self->pageAskedAboutClose_) self->Finish();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Every way out: nothing more reaches the page, the instance and its modules are released in
  // order, open dialogs are answered "cancel", and the main loop ends.
  void Finish() {
    if (finishing_) return;
    finishing_ = true;
    runtime_->Stop();
    gtk_widget_hide(window_);
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node; node = node->next)
      if (GTK_IS_DIALOG(node->data) && GTK_WIDGET(node->data) != window_)
        gtk_dialog_response(GTK_DIALOG(node->data), GTK_RESPONSE_DELETE_EVENT);
    g_list_free(windows);
    g_main_loop_quit(loop_);
  }

  gboolean OnKey(GdkEventKey* key) {
    if (!config_.fastRefresh) return FALSE;
    const bool ctrl = (key->state & GDK_CONTROL_MASK) != 0;
    if (key->keyval == GDK_KEY_F5 ||
        (ctrl && (key->keyval == GDK_KEY_r || key->keyval == GDK_KEY_R))) {
      runtime_->StartInstance();
      return TRUE;
    }
    return FALSE;
  }

  void TearDown() {
    finishing_ = true;
    runtime_->Stop();
    page_->Detach();
    for (guint* source : {&timer_, &closeTimer_})
      if (*source) g_source_remove(std::exchange(*source, 0));
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_main_loop_unref(loop_);
    runtime_.reset();
    policy_.reset();
    g_object_unref(content_);
    g_object_unref(context_);
  }

  const SessionConfig& config_;
  GtkWidget* window_;
  PageServer server_;
  const std::shared_ptr<WebViewPage> page_ = std::make_shared<WebViewPage>();
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::optional<NavigationPolicy> policy_;
  std::optional<runtime::ReactRuntime> runtime_;
  CrashBackoff backoff_;
  bool showingCrashPage_ = false;
  std::string crashPageToken_;
  bool finishing_ = false;
  bool pageAskedAboutClose_ = false;
  guint timer_ = 0, closeTimer_ = 0;
  std::function<void()> pending_;
};

}  // namespace

void RunSession(const SessionConfig& config, GtkWidget* window) { Session(config, window).Run(); }

}  // namespace pandrel::host::webkit
