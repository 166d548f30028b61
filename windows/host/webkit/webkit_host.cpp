#include "host/webkit/webkit_host.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "host/webkit/main_loop.h"
#include "host/webkit/outbox.h"
#include "host/webkit/react_instance.h"
#include "support/task.h"
#include "host/webkit/wire.h"

namespace pandrel::host::webkit {

extern const char kPrelude[];  // prelude.js, embedded at build time

namespace {

constexpr char kScheme[] = "pandrel";
constexpr char kPageUri[] = "pandrel://app/";
constexpr char kBundleElementId[] = "pandrel-bundle";
// How long the UI thread waits for a call's answer before going back to its loop.
constexpr std::chrono::microseconds kAnswerPatience{200};
// How long the idle module thread looks for the next call before it sleeps: a little CPU after
// each call for no wake-up latency on the next one.
constexpr std::chrono::microseconds kModuleThreadSpin{1000};
// Only when this is 1 may a WebDriver session drive the window (end-to-end tests); the program
// takes no arguments, so nothing else can ask for it.
constexpr char kAutomationVariable[] = "PANDREL_ALLOW_AUTOMATION";

bool AutomationAllowed() {
  const char* value = std::getenv(kAutomationVariable);
  return value && std::strcmp(value, "1") == 0;
}

std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", random());
    token += part;
  }
  return token;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UriEscape(std::string_view text) {
  char* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

std::string WithoutFragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

class Settings final : public react::IReactInstanceSettings {
 public:
  void AppendPackageProvider(std::shared_ptr<react::IReactPackageProvider> provider) override {
    providers.push_back(std::move(provider));
  }
  void SetBundleRootPath(std::string root) override { bundleRoot = std::move(root); }
  void SetJavaScriptBundleFile(std::string file) override { bundleFile = std::move(file); }
  void SetUseFastRefresh(bool on) override { fastRefresh = on; }
  void SetUseDirectDebugger(bool on) override { directDebugger = on; }
  void SetUseDeveloperSupport(bool on) override { developerSupport = on; }

  std::vector<std::shared_ptr<react::IReactPackageProvider>> providers;
  std::string bundleRoot;
  std::string bundleFile;
  bool fastRefresh = false;      // F5 and Ctrl+R start the application again
  bool directDebugger = false;   // the inspector opens with the page
  bool developerSupport = false; // the inspector and "Inspect Element" are there
};

class Host final : public react::IReactHost {
 public:
  react::IReactInstanceSettings& InstanceSettings() override { return settings; }
  Settings settings;
};

class Window final : public react::IAppWindow {
 public:
  Window() : widget(gtk_window_new(GTK_WINDOW_TOPLEVEL)) { g_object_ref_sink(widget); }
  ~Window() override {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
  void SetTitle(std::string title) override { gtk_window_set_title(GTK_WINDOW(widget), title.c_str()); }
  void Resize(int32_t width, int32_t height) override {
    gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
    gtk_window_resize(GTK_WINDOW(widget), width, height);
  }
  void SetIcon(std::string iconPath) override {
    GError* error = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(widget), iconPath.c_str(), &error)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
  }
  GtkWidget* widget;
};

class ViewOptions final : public react::IReactViewOptions {
 public:
  void SetComponentName(std::string name) override { componentName = std::move(name); }
  std::string componentName;
};

// Everything of one run of Start: the webview, the module thread and the current React instance.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(const Settings& settings, std::string componentName, GtkWidget* window)
      : settings_(settings), componentName_(std::move(componentName)), window_(window) {
    const std::string prefix = "file://";
    if (settings.bundleRoot.compare(0, prefix.size(), prefix) != 0)
      throw std::invalid_argument("the bundle root is not a file:// location: " + settings.bundleRoot);
    // The rest is a path as it stands: nothing in it is a URL escape.
    bundleDir_ = settings.bundleRoot.substr(prefix.size());
    while (bundleDir_.size() > 1 && bundleDir_.back() == '/') bundleDir_.pop_back();
    const std::string bundleName = settings.bundleFile + ".bundle";
    bundlePath_ = bundleDir_ + "/" + bundleName;
    pageHtml_ =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pandrel</title>"
        "<style>html,body{height:100%;margin:0}#root{display:flex;flex-direction:column;"
        "height:100%}</style></head><body><div id=\"root\"></div><script id=\"" +
        std::string(kBundleElementId) + "\" src=\"" + UriEscape(bundleName) +
        "\"></script></body></html>";
    bundleUrl_ = UriEscape(bundleName);
  }

  void Run() {
    CreateView();
    gtk_widget_show_all(window_);
    NewInstance();
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, Session* self) {
                       g_main_loop_quit(self->loop_);
                     }),
                     this);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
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
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, Session* self) {
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, Session* self) {
                                            return self->view_;
                                          }),
                                          self);
                       }),
                       this);
    }
    webkit_web_context_register_uri_scheme(
        context_, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Session*>(self)->ServeRequest(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), kScheme);

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, "script-message-received::pandrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    Session* self) { self->OnMessage(result); }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content_, "pandrel");

    WebKitSettings* webSettings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(
        webSettings, settings_.developerSupport || settings_.directDebugger);
    webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(webSettings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(webSettings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, "settings",
                                         webSettings, "is-controlled-by-automation", gboolean{automation},
                                         nullptr));
    g_object_unref(webSettings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                            WebKitPolicyDecisionType type,
                                                            Session* self) -> gboolean {
                       return self->DecidePolicy(d, type);
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                                     gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, Session* self) -> gboolean {
                       return self->TrimContextMenu(menu);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    Session* self) { self->OnWebProcessEnded(reason); }),
                     this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, Session* self) {
                       gtk_widget_destroy(self->window_);
                     }),
                     this);
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, Session* self) -> gboolean {
                       return self->OnKey(key);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  // A new React instance: new module objects on the module thread (the old ones released first,
  // with no stop call), then a fresh page with a new token.
  void NewInstance() {
    const uint64_t generation = ++generation_;
    outbox_->Hold();
    token_ = RandomToken();
    moduleThread_.Post([this, weak = weak_from_this(), generation] {
      if (closing_) return;
      instance_.reset();
      instance_ = std::make_unique<ReactInstance>(generation, settings_.providers, outbox_,
                                                  std::make_shared<MainLoopDispatcher>());
      instanceGeneration_ = generation;
      ui_.Post([weak, generation, table = instance_->ModuleTable()] {
        if (auto self = weak.lock()) self->LoadPage(generation, table);
      });
    });
  }

  void LoadPage(uint64_t generation, const std::string& moduleTable) {
    if (generation != generation_ || closing_) return;
    std::string config = "({token:";
    AppendStringLiteral(config, token_);
    config += ",component:";
    AppendStringLiteral(config, componentName_);
    config += ",bundle:";
    AppendStringLiteral(config, bundleUrl_);
    config += ",modules:" + moduleTable + "})";
    const std::string source = std::string(kPrelude) + config + ";";
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts(content_);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    expectedUri_ = kPageUri;
    webkit_web_view_load_uri(view_, kPageUri);
    if (settings_.directDebugger) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }

  void OnMessage(WebKitJavascriptResult* result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // Only the prelude of the current page knows the token; anything else is not answered.
    if (message.size() <= token_.size() || message.compare(0, token_.size(), token_) != 0) return;
    const char kind = message[token_.size()];
    std::string payload = message.substr(token_.size() + 1);
    switch (kind) {
      case 'c':
        moduleThread_.Post([this, generation = generation_, payload = std::move(payload)] {
          if (instance_ && instanceGeneration_ == generation) instance_->HandleCalls(payload);
        });
        outbox_->FlushSoon(kAnswerPatience);
        break;
      case 'r':
        outbox_->Open(generation_, [view = view_](const std::string& script) {
          webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        break;
      case 'l': ShowBundleError(BundleReadError()); break;
      case 'f': ShowBundleError(payload); break;
      default: break;
    }
  }

  std::string BundleReadError() const {
    const int fd = open(bundlePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "the file could not be read from the bundle folder";
  }

  void ShowBundleError(const std::string& error) {
    std::fprintf(stderr, "pandrel: the bundle %s could not be run: %s\n", bundlePath_.c_str(),
                 error.c_str());
    const std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pandrel</title><style>"
        "body{font-family:sans-serif;margin:2em;color:#222}code{word-break:break-all}</style>"
        "</head><body><h1>The application could not be started</h1><p>Bundle: <code id=\"file\">" +
        HtmlEscape(bundlePath_) + "</code></p><p>Error: <code id=\"error\">" + HtmlEscape(error) +
        "</code></p></body></html>";
    expectedUri_ = kPageUri;
    webkit_web_view_load_html(view_, html.c_str(), kPageUri);
  }

  void ServeRequest(WebKitURISchemeRequest* request) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/") {
      GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(pageHtml_.c_str()),
                                                                 static_cast<gssize>(pageHtml_.size()), g_free);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(pageHtml_.size()),
                                       "text/html");
      g_object_unref(stream);
      return;
    }
    const std::optional<std::string> file = BundleFilePath(bundleDir_, path);
    GError* error = nullptr;
    if (!file) {
      error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the bundle folder");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GFile* gfile = g_file_new_for_path(file->c_str());
    GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
    GFileInfo* info =
        stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &error)
               : nullptr;
    if (info) {
      webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), g_file_info_get_size(info),
                                       MimeType(*file).c_str());
    } else {
      webkit_uri_scheme_request_finish_error(request, error);
      g_clear_error(&error);
    }
    if (info) g_object_unref(info);
    if (stream) g_object_unref(stream);
    g_object_unref(gfile);
  }

  static std::string MimeType(const std::string& file) {
    for (const char* script : {".bundle", ".js", ".mjs"}) {
      const size_t n = std::strlen(script);
      if (file.size() >= n && file.compare(file.size() - n, n, script) == 0) return "text/javascript";
    }
    char* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
    char* mime = g_content_type_get_mime_type(type);
    std::string result = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return result;
  }

  gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool reload =
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
      const char* current = webkit_web_view_get_uri(view_);
      const bool ours = !reload && !expectedUri_.empty() && uri == expectedUri_;
      const bool fragment = !reload && current && uri.find('#') != std::string::npos &&
                            WithoutFragment(uri) == WithoutFragment(current);
      if (ours || fragment) {
        if (ours) expectedUri_.clear();
        webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    webkit_policy_decision_ignore(decision);  // other pages, reloads and new windows
    return TRUE;
  }

  gboolean TrimContextMenu(WebKitContextMenu* menu) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* node = items; node; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
          webkit_context_menu_remove(menu, item);
          break;
        default: break;
      }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
  }

  gboolean OnKey(GdkEventKey* key) {
    if (!settings_.fastRefresh) return FALSE;
    const bool ctrl = (key->state & GDK_CONTROL_MASK) != 0;
    if (key->keyval == GDK_KEY_F5 || (ctrl && (key->keyval == GDK_KEY_r || key->keyval == GDK_KEY_R))) {
      NewInstance();
      return TRUE;
    }
    return FALSE;
  }

  void OnWebProcessEnded(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                                                                         : "it was ended";
    std::fprintf(stderr, "pandrel: the web view's process ended (%s); starting the application again\n",
                 why);
    NewInstance();
  }

  void TearDown() {
    closing_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    outbox_->Close();
    moduleThread_.RunSync([this] { instance_.reset(); });
    g_object_unref(content_);
    g_object_unref(context_);
  }

  const Settings& settings_;
  const std::string componentName_;
  GtkWidget* window_;
  std::string bundleDir_, bundlePath_, bundleUrl_, pageHtml_;

  // UI thread only.
  MainLoopExecutor ui_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  uint64_t generation_ = 0;
  std::string token_;
  std::string expectedUri_;  // the one navigation the host itself started

  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(ui_);
  std::atomic<bool> closing_{false};
  // Module thread only.
  std::unique_ptr<ReactInstance> instance_;
  uint64_t instanceGeneration_ = 0;
  // Last, so that it stops (running what is queued) before the members its work uses go.
  support::ExecutorThread moduleThread_{kModuleThreadSpin};
};

class App final : public react::IReactNativeApp {
 public:
  react::IReactHost& ReactHost() override { return host_; }
  react::IAppWindow& AppWindow() override { return window_; }
  react::IReactViewOptions& ViewOptions() override { return viewOptions_; }

  void Start() override {
    MainLoopExecutor uiExecutor;
    support::ScopedCurrentExecutor current(&uiExecutor);
    auto session = std::make_shared<Session>(host_.settings, viewOptions_.componentName, window_.widget);
    session->Run();
  }

 private:
  Host host_;
  Window window_;
  class ViewOptions viewOptions_;
};

}  // namespace

std::unique_ptr<react::IReactNativeApp> WebKitAppBuilder::Build() {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  return std::make_unique<App>();
}

std::optional<std::string> BundleFilePath(const std::string& bundleDir, std::string_view requestPath) {
  char* decoded = g_uri_unescape_string(std::string(requestPath).c_str(), nullptr);
  if (!decoded) return std::nullopt;  // a bad escape or an encoded NUL
  const std::string path(decoded);
  g_free(decoded);
  std::string joined = bundleDir;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) (joined += '/') += segment;
    start = end + 1;
  }
  if (joined == bundleDir) return std::nullopt;
  char root[PATH_MAX];
  char resolved[PATH_MAX];
  if (!realpath(bundleDir.c_str(), root)) return std::nullopt;
  if (!realpath(joined.c_str(), resolved)) return errno == ENOENT ? std::optional(joined) : std::nullopt;
  const std::string rootPrefix = std::string(root) + "/";
  if (std::string_view(resolved).substr(0, rootPrefix.size()) != rootPrefix) return std::nullopt;
  return std::string(resolved);
}

}  // namespace pandrel::host::webkit
