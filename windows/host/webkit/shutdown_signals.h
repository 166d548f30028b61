// SIGTERM, SIGINT and SIGHUP while the application runs: the first one runs `onSignal` on the UI
// thread's main loop, which must end the application within kGrace (else the process exits with
// status 1 and one line on stderr); a second one ends the process at once, by that signal.
#pragma once

#include <chrono>
#include <functional>

namespace pandrel::host::webkit {

class ShutdownSignals {
 public:
  static constexpr std::chrono::seconds kGrace{2};

  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();  // the earlier dispositions come back; a pending grace period is cancelled
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  std::function<void()> onSignal_;
  unsigned source_ = 0;
};

}  // namespace pandrel::host::webkit
