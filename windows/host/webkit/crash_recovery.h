// What is done when the page's web process ends: the page is started again with back-off until it
// keeps crashing (then the crash page, with Reload), and when WebKit itself cannot go on, the
// program starts again in place. No GTK or WebKit here: the session does what `Actions` ask.
// Runs on: the UI thread.
#pragma once

#include <functional>
#include <optional>

#include "host/runtime/crash_backoff.h"
#include "host/webkit/restart_in_place.h"

namespace pandrel::host::webkit {

class CrashRecovery {
 public:
  using Clock = runtime::CrashBackoff::Clock;
  enum class End { kCrashed, kOutOfMemory, kEnded };
  struct Actions {
    std::function<void()> releaseInstance;            // the page is gone: its modules go now
    std::function<void(Clock::duration)> startAfter;  // a new instance and page (0: at once)
    std::function<void()> showCrashPage;              // the host's page with Reload
    std::function<void()> showKeepsFailing;           // the native notice: no web process
  };

  explicit CrashRecovery(Actions actions) : actions_(std::move(actions)) {}

  // The first start: at once, or as the run before this one left it when it started again in
  // place.
  void Start(std::optional<RestartState> carried);
  // The page's web process ended, not by the host's doing; `onCrashPage`: it showed the crash page.
  void OnPageEnded(End end, bool onCrashPage);
  // Reload or Retry pressed: a new start, with the count from nothing.
  void StartOver();
  // A web process died while it was starting (see launch_failure.h), which WebKit cannot survive:
  // counted as a crash; what to start again in place with.
  RestartState OnLaunchFailure();

 private:
  const Actions actions_;
  runtime::CrashBackoff backoff_;
};

}  // namespace pandrel::host::webkit
