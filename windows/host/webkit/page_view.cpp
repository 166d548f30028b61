/*
 * Builds the web context, the script handlers and the view, and puts the view into the window.
 * Each load follows the same steps: clear the user scripts, announce the address to the navigation
 * policy, then load; LoadApplication also adds the prelude, while ShowBundleError and
 * ShowCrashPage go through ShowHtml. What the page posts and the end of its web process come back
 * as signals and leave through callbacks_. Scripts from the runtime go the other way, through the
 * shared ViewPage, which may outlive the PageView and is detached for that reason.
 */
#include "host/webkit/page_view.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/runtime/crash_backoff.h"
#include "host/webkit/main_loop.h"
#include "host/webkit/message_routing.h"
#include "host/webkit/web_data.h"
#include "platform/storage.h"
#include "support/debug_log.h"

namespace pandrel::host::webkit {
namespace {

// Only when this is 1 may a WebDriver session drive the window (end-to-end tests); the program
// takes no arguments, so nothing else can ask for it.
constexpr char kAutomationVariable[] = "PANDREL_ALLOW_AUTOMATION";

bool AutomationAllowed() {
  const char* value = std::getenv(kAutomationVariable);
  return value && std::strcmp(value, "1") == 0;
}

// Copies UTF-8 bytes unchanged. A single quote also stays, so the result fits element text or a
// double-quoted attribute, not a single-quoted one.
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

// Both arguments are markup and go in as they are; callers escape text first.
std::string ErrorPage(const std::string& heading, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pandrel</title><style>"
         "body{font-family:sans-serif;margin:2em;color:#222}code{word-break:break-all}"
         "button{font-size:1em;padding:.4em 1.2em}</style></head><body><h1>" +
         heading + "</h1>" + body + "</body></html>";
}

}  // namespace

// Shared with the runtime through Page(), so it can outlive the view: view_ is a plain pointer
// that Detach clears, after which Evaluate does nothing while Post still passes work to the
// executor.
class PageView::ViewPage final : public runtime::Page {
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
  WebKitWebView* view_ = nullptr;
  MainLoopExecutor executor_;
};

PageView::PageView(GtkWidget* window, PageServer& server, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), page_(std::make_shared<ViewPage>()) {
  context_ = PersistentContext(platform::StoreDirectory() + "/WebData");
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const bool automation = AutomationAllowed();
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    // A session drives the application's one view; it gets no other.
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, PageView* self) {
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, PageView* self) { return self->view_; }),
              self);
        }),
        this);
  }
  server.Register(context_);

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard.
  g_signal_connect(content_, "script-message-received::pandrel",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  PageView* self) { self->OnMessage(result); }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_, "pandrel");
  g_signal_connect(content_, "script-message-received::closeQuestion",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  PageView* self) { self->OnCloseQuestion(result); }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_, "closeQuestion");

  WebKitSettings* webSettings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(webSettings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(webSettings, FALSE);

  // The context, the content manager and the automation flag can only be given at construction,
  // hence g_object_new with properties. An automation session needs a view made with that flag.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, "settings",
      webSettings, "is-controlled-by-automation", gboolean{automation}, nullptr));
  g_object_unref(webSettings);
  page_->Attach(view_);
  policy_.emplace(view_, context_, window);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, PageView* self) {
        // An end the host asked for is no failure and must not reach the callback.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        self->callbacks_.ended(reason == WEBKIT_WEB_PROCESS_CRASHED ? CrashRecovery::End::kCrashed
                               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                   ? CrashRecovery::End::kOutOfMemory
                                   : CrashRecovery::End::kEnded);
      }),
      this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
}

// Must run while the window still holds the view, as view_ is no reference of its own. The page is
// detached first because the runtime may keep it; the view and the content manager may live on
// too, so their handlers, which carry `this`, are disconnected. The policy watches the context and
// goes before the context's reference is dropped.
PageView::~PageView() {
  page_->Detach();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  policy_.reset();
  g_object_unref(content_);
  g_object_unref(context_);
}

std::optional<std::string> PostedString(WebKitJavascriptResult* result) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  return message;
}

void PageView::OnMessage(WebKitJavascriptResult* result) {
  if (const std::optional<std::string> message = PostedString(result)) callbacks_.message(*message);
}

// Unlike OnMessage, this calls back for every post: a number or null arrives as an empty string.
void PageView::OnCloseQuestion(WebKitJavascriptResult* result) {
  // Anything but a string asks nothing.
  callbacks_.closeQuestion(PostedString(result).value_or(""));
}

std::shared_ptr<runtime::Page> PageView::Page() const { return page_; }

void PageView::Detach() { page_->Detach(); }

void PageView::LoadApplication(const std::string& prelude) {
  WebKitUserScript* script =
      webkit_user_script_new(prelude.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Without this the prelude of an earlier load would run as well as the new one.
  webkit_user_content_manager_remove_all_scripts(content_);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The policy lets an expected address through once, so each load must announce its own before it
  // starts.
  policy_->Expect(kPageUri);
  PANDREL_DEBUG(support::kLogHost, "loading the page %s", kPageUri);
  webkit_web_view_load_uri(view_, kPageUri);
}

void PageView::ShowBundleError(const std::string& bundlePath, const std::string& error) {
  // The error is the bundle's own text: on a terminal it must not act (ESC and OSC sequences).
  std::fprintf(stderr, "pandrel: the bundle %s could not be run: %s\n",
               support::Printable(bundlePath, 4000).c_str(),
               support::Printable(error, 4000).c_str());
  // Path and error become markup here, so both are escaped: "<eval>" shows as text instead of
  // vanishing as a tag.
  ShowHtml(ErrorPage("The application could not be started",
                     "<p>Bundle: <code id=\"file\">" + HtmlEscape(bundlePath) +
                         "</code></p><p>Error: <code id=\"error\">" + HtmlEscape(error) +
                         "</code></p>"));
}

// The button posts to the same "pandrel" handler as the application, so its message arrives
// through OnMessage. The message stands unescaped in a single-quoted script string inside a
// double-quoted attribute and must contain neither quote.
void PageView::ShowCrashPage(const std::string& reloadToken) {
  ShowHtml(ErrorPage("The application keeps crashing",
                     "<p id=\"crashed\">Its page stopped " +
                         std::to_string(runtime::CrashBackoff::kGiveUp) +
                         " times within a minute, so it is not started again by itself.</p>"
                         "<p><button id=\"reload\" "
                         "onclick=\"window.webkit.messageHandlers.pandrel.postMessage('" +
                         MessageRouter::ReloadMessage(reloadToken) + "')\">Reload</button></p>"));
}

// Removes the prelude but not the message handlers, which the crash page's button needs. The HTML
// loads under kPageUri, so that is the address the policy must expect.
void PageView::ShowHtml(const std::string& html) {
  webkit_user_content_manager_remove_all_scripts(content_);
  policy_->Expect(kPageUri);
  webkit_web_view_load_html(view_, html.c_str(), kPageUri);
}

}  // namespace pandrel::host::webkit
