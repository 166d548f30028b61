// SIGTERM, SIGINT and SIGHUP while the application runs: the first one runs `onSignal` on the UI
// thread's main loop, which must end the application within kGrace (else the process exits with
// status 1 and one line on stderr); a second one ends the process at once, by that signal.
#pragma once

#include <chrono>
#include <functional>

namespace pandrel::host::webkit {

// Call first in main: an ending signal that comes before ShutdownSignals exists (while the program
// starts, or across a restart in place, which blocks them over execv) is kept and handled as soon
// as it does, instead of killing the process.
void CatchShutdownSignalsEarly();

// Blocks the ending signals, for an execv; the new image's CatchShutdownSignalsEarly takes them.
void HoldShutdownSignals();

class ShutdownSignals {
 public:
  static constexpr std::chrono::seconds kGrace{2};

  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();  // the earlier dispositions come back; a pending grace period is cancelled

  // An end that came another way (the window closed) gets the same kGrace; an end a signal
  // started keeps the period it has.
  void StartGrace();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  std::function<void()> onSignal_;
  unsigned source_ = 0;
};

}  // namespace pandrel::host::webkit
