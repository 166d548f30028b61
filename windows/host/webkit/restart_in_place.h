// WebKit cannot go on after a web process died before it told its PID (see launch_failure.h): the
// program starts again in this same process, carrying its crashes so far in its environment, and
// once those crashes say it keeps failing, it shows a message of its own instead of a page.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/runtime/crash_backoff.h"

namespace pandrel::host::webkit {

struct RestartState {
  using Clock = runtime::CrashBackoff::Clock;
  // How long to wait before the page is loaded; nothing: it keeps failing, load none.
  std::optional<Clock::duration> delay;
  std::vector<Clock::time_point> crashes;  // oldest first
};

// "DELAY_MS|T1,T2,..." (DELAY_MS -1 when it gave up; crash times in steady-clock nanoseconds).
std::string EncodeRestartState(const RestartState& state);
// Only what an earlier run of this program can have written: nothing for garbage, a delay beyond
// the back-off's longest or a number that does not fit; crash times outside the minute before
// `now` are dropped.
std::optional<RestartState> DecodeRestartState(std::string_view text,
                                               RestartState::Clock::time_point now);

// The state the run before this one left, taken out of the environment; nothing on a first start.
std::optional<RestartState> TakeRestartState();

// Starts the program again in this process with `state`: every child reaped, every descriptor but
// the standard three closed, the same executable, arguments and process name. Does not return.
[[noreturn]] void RestartInPlace(const RestartState& state);

// In place of the window's content (left alone, to come back): what happened, and a Retry button
// that puts the content back and calls `retry`.
void ShowKeepsFailingNotice(GtkWindow* window, std::function<void()> retry);

}  // namespace pandrel::host::webkit
