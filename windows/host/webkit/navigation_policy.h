// What the page may open: only the navigation the host itself started, fragment changes of the
// current page, and downloads, which the user saves through a save dialog; other pages, reloads and
// new windows are refused, and the context menu offers no navigation. UI thread.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace pandrel::host::webkit {

// Where the save dialog starts: the user's documents folder, else downloads, else home (never the
// folder the program was started from).
std::string SaveDialogFolder();

class NavigationPolicy {
 public:
  // Watches `view` (and the downloads of `context`) until either goes; `window` owns the dialogs.
  NavigationPolicy(WebKitWebView* view, WebKitWebContext* context, void* window);
  ~NavigationPolicy();
  NavigationPolicy(const NavigationPolicy&) = delete;
  NavigationPolicy& operator=(const NavigationPolicy&) = delete;

  // The next navigation to `uri` is the host's own and is let through once.
  void Expect(std::string uri) { expectedUri_ = std::move(uri); }
  // The development start: a reload the page asks for is refused as ever, and `reload` (the
  // host's own reload) runs in its place.
  void ReloadBy(std::function<void()> reload) { reload_ = std::move(reload); }

 private:
  int Decide(void* decision, int type);
  void OnDownload(void* download);

  WebKitWebView* view_;
  WebKitWebContext* context_;
  void* window_;
  std::string expectedUri_;
  std::function<void()> reload_;
};

}  // namespace pandrel::host::webkit
