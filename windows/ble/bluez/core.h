// Everything the BlueZ platform runs on its loop: the units, wired to each other and to the object
// cache's and the bus's events, and their teardown. The units are used on the client loop only.
// Created and released from any thread through Create's owner: the last owner to go stops the
// loop, which tears down on its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/bluez_platform.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/discovery.h"
#include "ble/bluez/link.h"
#include "ble/bluez/notifications.h"
#include "ble/bluez/object_cache.h"
#include "ble/bluez/write_queue.h"

namespace pandrel::ble::bluez {

class Core {
 public:
  static std::shared_ptr<Core> Create(Options options);

  const Options options;
  ClientLoop loop;  // first: the units below are used on it until it has ended
  ObjectCache cache{loop};
  BluezBus bus{loop, cache, static_cast<int>(options.callTimeout.count())};
  Notifications notifications{loop, bus, cache};
  Links links{loop, bus, cache, notifications, options.servicesResolvedTimeout};
  Discovery discovery{loop, bus, cache};

  WriteQueue& Writes(const std::string& characteristic);

  // Ends every link of this process and calls `done` once BlueZ has answered each Disconnect, or
  // after a second and a half.
  void CloseLinks(std::function<void()> done);

 private:
  explicit Core(Options options);
  // One wait for the links' Disconnect answers on the way out, however many steps ask for it.
  gint64 LinksDeadline();
  // BlueZ (or the bus) went away: every wait ends with `reason`; D-Bus calls in flight fail by
  // themselves.
  void Gone(const char* reason);
  // On the loop's thread once the loop has ended: the links go down first (bounded), then what is
  // still in flight is cancelled and everything pending ends.
  void Teardown();

  gint64 linksDeadline_ = 0;
  std::map<std::string, std::unique_ptr<WriteQueue>> writes_;
};

}  // namespace pandrel::ble::bluez
