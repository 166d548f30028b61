// The link to a device: Connect and the wait for ServicesResolved (and for the GATT objects
// bluetoothd announces just after it), Disconnect when the last device object of this process lets
// the device go, and a new connect held back until the old link is down. Runs on the client loop.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/device_session.h"
#include "ble/bluez/notifications.h"
#include "ble/bluez/object_cache.h"
#include "support/glib_timer.h"

namespace pandrel::ble::bluez {

class Links {
 public:
  Links(ClientLoop& loop, BluezBus& bus, ObjectCache& cache, Notifications& notifications,
        std::chrono::milliseconds servicesResolvedTimeout)
      : loop_(loop),
        bus_(bus),
        cache_(cache),
        notifications_(notifications),
        resolvedTimeout_(servicesResolvedTimeout) {}
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  std::shared_ptr<DeviceSession> Open(const std::string& device);
  // Connects when needed; `done(nullptr)` once BlueZ has resolved the services, else with the
  // error.
  void Resolve(const std::shared_ptr<DeviceSession>& session,
               std::function<void(std::exception_ptr)> done);
  // Ends the session; the link goes down unless another open session holds the device.
  void Close(const std::shared_ptr<DeviceSession>& session);
  // Teardown: closes every open session (their Disconnects go out; Disconnecting() says when
  // none is outstanding).
  void CloseAll();
  bool Disconnecting() const { return disconnectsInFlight_ > 0 || abandonedConnects_ > 0; }

  void OnDeviceChanged(const std::string& device, bool connectedChanged,
                       bool servicesResolvedChanged);
  void OnObjectAdded(const std::string& path);
  void OnDeviceRemoved(const std::string& device);
  void OnGone(const char* reason);

 private:
  // Tells the link handlers of the device's open sessions, where the state changed for them.
  void ReportLink(const std::string& device, bool up);
  struct Wait {
    Wait(std::shared_ptr<DeviceSession> s, std::function<void(std::exception_ptr)> d,
         GMainContext* context)
        : session(std::move(s)), done(std::move(d)), timeout(context), settle(context) {}
    std::shared_ptr<DeviceSession> session;
    std::function<void(std::exception_ptr)> done;
    pandrel::support::Timer timeout;
    // Running once ServicesResolved is true: bluetoothd may still be announcing GATT objects.
    pandrel::support::Timer settle;
    std::chrono::steady_clock::time_point resolvedAt{};
    bool replied = false;  // our Connect has been answered
    bool borrowed =
        false;  // it was answered "already connected" or "in progress": someone else's link
    bool retried = false;
    bool abandoned = false;  // its session closed before BlueZ answered the Connect
  };
  struct Closing {
    std::vector<std::function<void(std::exception_ptr)>> waiting;
    std::unique_ptr<pandrel::support::Timer> timer;
  };

  void Connect(const std::shared_ptr<Wait>& wait);
  void CheckResolved(const std::shared_ptr<Wait>& wait);
  void Settle(const std::shared_ptr<Wait>& wait);
  void Finish(const std::shared_ptr<Wait>& wait, std::exception_ptr error);
  void Disconnect(const std::string& device);
  void Disconnected(const std::string& device, std::exception_ptr error = nullptr);
  std::vector<std::shared_ptr<Wait>> WaitsFor(const std::string& device) const;

  ClientLoop& loop_;
  BluezBus& bus_;
  ObjectCache& cache_;
  Notifications& notifications_;
  const std::chrono::milliseconds resolvedTimeout_;
  std::vector<std::shared_ptr<DeviceSession>> open_;
  std::list<std::shared_ptr<Wait>> waits_;
  std::map<std::string, Closing> closing_;
  int disconnectsInFlight_ = 0;
  int abandonedConnects_ = 0;  // Connects still in flight whose link, if made, is no one's
};

}  // namespace pandrel::ble::bluez
