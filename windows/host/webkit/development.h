// The development start (pandrel-dev, which scripts/dev.sh runs): a line "reload" on standard input
// reloads the application through the host's own reload, the end of standard input (the watcher
// is gone) ends the program, and each string the page posts to "pandrelDev" (its console lines,
// already placed in the sources) is one line on standard output. Runs on: the UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace pandrel::host::webkit {

class Development {
 public:
  struct Callbacks {
    std::function<void()> reload;
    std::function<void()> end;
  };

  Development(WebKitWebView* view, Callbacks callbacks);
  ~Development();
  Development(const Development&) = delete;
  Development& operator=(const Development&) = delete;

 private:
  void ReadLine();
  void OnLine(const char* line);  // nullptr: the end of the input

  const Callbacks callbacks_;
  WebKitUserContentManager* const content_;
  GCancellable* const cancellable_;
  GDataInputStream* const input_;
};

}  // namespace pandrel::host::webkit
