// The window's one web view and what it shows: the application's page with its prelude, or one of
// the host's own pages (the bundle's error, the crash page). It makes the web context (web storage
// kept beside the settings store, serving the bundle, automation only when allowed), the "pandrel"
// message handler, the "closeQuestion" one (what to ask before the window closes) and the
// navigation policy. Runs on: the UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/runtime/page.h"
#include "host/webkit/crash_recovery.h"
#include "host/webkit/navigation_policy.h"
#include "host/webkit/page_server.h"

namespace pandrel::host::webkit {

// The string a page posted to a message handler; nothing for any other value.
std::optional<std::string> PostedString(WebKitJavascriptResult* result);

class PageView {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> message;   // a string the page posted to "pandrel"
    std::function<void(CrashRecovery::End)> ended;   // its web process ended, not by the host
    std::function<void(std::string)> closeQuestion;  // a string it posted to "closeQuestion"
  };

  // Puts the view into `window`, which owns it from then on; `server` serves its pages.
  PageView(GtkWidget* window, PageServer& server, Callbacks callbacks);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  WebKitWebView* View() const { return view_; }
  // What the runtime talks to; after Detach, scripts for it go nowhere.
  std::shared_ptr<runtime::Page> Page() const;
  void Detach();
  // See NavigationPolicy::ReloadBy.
  void ReloadBy(std::function<void()> reload) { policy_->ReloadBy(std::move(reload)); }

  // A fresh application page that runs `prelude` at document start.
  void LoadApplication(const std::string& prelude);
  // Also one line on stderr.
  void ShowBundleError(const std::string& bundlePath, const std::string& error);
  // Its Reload button posts MessageRouter::ReloadMessage(reloadToken).
  void ShowCrashPage(const std::string& reloadToken);

 private:
  class ViewPage;

  void OnMessage(WebKitJavascriptResult* result);  // only strings are passed on
  void OnCloseQuestion(WebKitJavascriptResult* result);
  void ShowHtml(const std::string& html);  // with no prelude and no bundle

  const Callbacks callbacks_;
  const std::shared_ptr<ViewPage> page_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::optional<NavigationPolicy> policy_;
};

}  // namespace pandrel::host::webkit
