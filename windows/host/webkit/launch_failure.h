// WebKit ends the UI process (a fatal GLib error, SIGTRAP) when a web process dies before it has
// sent its PID to the UI process, which it does some tens of milliseconds after its launch; the UI
// process cannot go on after that error. While a guard is installed, that one error calls `restart`
// instead, which must not return (it starts the program again in place); every other message goes
// to the handler that was there before.
#pragma once

#include <glib.h>

#include <functional>

namespace pandrel::host::webkit {

class LaunchFailureGuard {
 public:
  explicit LaunchFailureGuard(std::function<void()> restart);
  ~LaunchFailureGuard();
  LaunchFailureGuard(const LaunchFailureGuard&) = delete;
  LaunchFailureGuard& operator=(const LaunchFailureGuard&) = delete;

 private:
  std::function<void()> restart_;
  GLogFunc previous_;
};

}  // namespace pandrel::host::webkit
