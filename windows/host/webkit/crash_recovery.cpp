/*
 * Decides what follows the end of a web process and has it done through the Actions callbacks.
 * Crashes are counted in backoff_, whose answer is either a delay before the next start or
 * nothing, which means giving up. The count can leave through OnLaunchFailure and come back
 * through Start, so starting the program again in place does not clear it.
 */
#include "host/webkit/crash_recovery.h"

#include <chrono>
#include <cstdio>

#include "support/debug_log.h"

namespace pandrel::host::webkit {

using runtime::CrashBackoff;

// Without a carried state the start is immediate; with one, its delay is used, and a missing delay
// means the run before had already given up.
void CrashRecovery::Start(std::optional<RestartState> carried) {
  if (!carried) {
    actions_.startAfter(Clock::duration::zero());
    return;
  }
  backoff_ = CrashBackoff(std::move(carried->crashes));
  if (carried->delay)
    actions_.startAfter(*carried->delay);
  else
    actions_.showKeepsFailing();  // before the view is ever shown: no web process starts
}

void CrashRecovery::OnPageEnded(End end, bool onCrashPage) {
  // Nothing is counted on this path, and no start is scheduled; StartOver is the way on from here.
  if (onCrashPage) {
    // The error page's own process ended: no page can be shown.
    std::fprintf(stderr,
                 "pandrel: the web view's process ended while it showed the error page; nothing "
                 "is started again until Retry is pressed\n");
    actions_.showKeepsFailing();
    return;
  }
  actions_.releaseInstance();  // its modules go now, not when the page is back
  // Records this crash as well as asking for the delay, so it must be called once per crash.
  const std::optional<Clock::duration> delay = backoff_.OnCrash(Clock::now());
  const char* why = end == End::kCrashed       ? "it crashed"
                    : end == End::kOutOfMemory ? "it ran out of memory"
                                               : "it was ended";
  PANDREL_DEBUG(support::kLogHost, "the web view's process ended: %s; %s", why,
                delay ? "starting again" : "given up, the crash page is shown");
  if (!delay) {
    std::fprintf(stderr,
                 "pandrel: the web view's process ended (%s), %d times within a minute; the "
                 "application is not started again until Reload is pressed\n",
                 why, CrashBackoff::kGiveUp);
    actions_.showCrashPage();
    return;
  }
  const double seconds = std::chrono::duration<double>(*delay).count();
  // A delay of 500 ms is printed as "0.5 s"; a zero delay gets the text without a time.
  if (seconds > 0)
    std::fprintf(stderr,
                 "pandrel: the web view's process ended (%s); starting the application again "
                 "in %g s\n",
                 why, seconds);
  else
    std::fprintf(stderr,
                 "pandrel: the web view's process ended (%s); starting the application again\n",
                 why);
  actions_.startAfter(*delay);
}

void CrashRecovery::StartOver() {
  backoff_.Reset();
  actions_.startAfter(Clock::duration::zero());
}

// Starts nothing itself: the returned state is meant for Start in the next run, where an empty
// delay leads to the notice instead of a web process.
RestartState CrashRecovery::OnLaunchFailure() {
  const std::optional<Clock::duration> delay = backoff_.OnCrash(Clock::now());
  if (delay)
    std::fprintf(stderr,
                 "pandrel: the web view's process ended while it was starting, which WebKit "
                 "cannot survive; starting again\n");
  else
    std::fprintf(stderr,
                 "pandrel: the web view's process ended while it was starting, %d times within a "
                 "minute; the application is not started again until Retry is pressed\n",
                 CrashBackoff::kGiveUp);
  return {delay, backoff_.Crashes()};
}

}  // namespace pandrel::host::webkit
