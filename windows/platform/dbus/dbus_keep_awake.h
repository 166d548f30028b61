// Keeping the display and the system awake over D-Bus: the desktop portal's Inhibit (idle and
// suspend) where the session has it, else the session's org.freedesktop.ScreenSaver together with
// logind's "sleep:idle" inhibitor on the system bus. Runs on: a keep-awake worker thread of its
// own.
#pragma once

#include <memory>

#include "platform/platform_services.h"
#include "support/task.h"

namespace pandrel::platform::dbus {

class DBusKeepAwake final : public KeepAwake {
 public:
  DBusKeepAwake();
  // Releases a standing inhibition. Should the process end without it, the services drop the
  // inhibition with the connection (and logind with its descriptor).
  ~DBusKeepAwake() override;

  // Returns at once; the D-Bus calls run in order on a thread of their own, each with a timeout.
  void SetKeepAwake(bool on) override;

 private:
  struct Inhibition;
  void Apply(bool on);  // on the worker thread only

  std::unique_ptr<Inhibition> held_;
  pandrel::support::ExecutorThread worker_{"DBusKeepAwake"};  // last: joined before held_ goes
};

}  // namespace pandrel::platform::dbus
