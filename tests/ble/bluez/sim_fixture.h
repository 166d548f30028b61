// A private system-like bus with the simulated Q5 on it, for tests and benchmarks: the bus comes up
// with the fixture and DBUS_SYSTEM_BUS_ADDRESS points at it; the sim can be started, killed and
// started again on the same bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ble/bluez/bluez_platform.h"
#include "support/task.h"

namespace pandrel::testing {

class SimBus {
 public:
  SimBus();
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // Starts the sim with a scenario key file's text (empty: the built-in default) and --set options;
  // returns once it owns org.bluez.
  void StartSim(const std::string& scenario = "", const std::vector<std::string>& sets = {});
  // Starts another BlueZ-speaking service (argv) in the sim's place; returns once it owns
  // org.bluez.
  void StartService(const std::vector<std::string>& argv);
  // A method of org.bluez's objects, answered synchronously; the reply is dropped.
  void CallBluez(const char* path, const char* interface, const char* method, void* params);
  void KillSim();  // SIGKILL, no goodbye
  void StopSim();  // SIGTERM
  void StopBus();  // the daemon goes away with every connection to it

  const std::string& Address() const { return address_; }

  // The sim's control interface.
  void Flood(const std::string& device, uint16_t code, uint32_t count, uint32_t size,
             uint32_t rate);
  void DropLink(const std::string& device);
  // Returns once `count` requests (Connect, write, StartDiscovery) have been held back by the
  // scenario's delays: the slow request is in flight.
  void WaitHeld(uint32_t count = 1);
  // The sim sends BlueZ's signals with arguments of other types.
  void EmitMalformed();
  // The adapter goes with its devices and comes back `awayMs` later as /org/bluez/`name`.
  void ReplugAdapter(const std::string& name, uint32_t awayMs);
  // The adapter powered off and at once on again; its property changes come as one batch.
  void PowerCycle();
  // A property of one of org.bluez's objects as GVariant text ("true", "-58"), "" when it has none.
  std::string Property(const std::string& path, const char* interface, const char* property);
  // Waits (on PropertiesChanged, with a deadline) until the property reads `expected`.
  bool WaitForProperty(const std::string& path, const char* interface, const char* property,
                       const std::string& expected,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Adapter1.Powered through Properties.Set, as btmgmt or bluetoothctl would.
  void SetPowered(const std::string& adapter, bool powered);
  // writes, bytes written, notifications sent
  std::tuple<uint64_t, uint64_t, uint64_t> Stats(const std::string& device);

 private:
  void Call(const char* path, const char* interface, const char* method, void* params,
            const char* replyType, void** reply);
  std::string dir_;
  std::string address_;
  pid_t busPid_ = -1;
  pid_t simPid_ = -1;
};

// Blocks until `async` completes (the test's own thread has no executor); fails after `timeout`.
// The BlueZ implementation's time limits, short enough for tests against the sim or dbusmock.
inline ble::bluez::Options Fast(std::chrono::milliseconds callTimeout = std::chrono::seconds(5)) {
  ble::bluez::Options options;
  options.callTimeout = callTimeout;
  options.servicesResolvedTimeout = std::chrono::seconds(3);
  options.addressSearchTimeout = std::chrono::seconds(3);
  return options;
}

template <class T>
T Await(support::Async<T> async, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  async.OnDone([state, done] {
    std::lock_guard lock(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  if (!state->second.wait_for(lock, timeout, [&] { return *done; })) {
    throw std::runtime_error("timed out waiting for a platform operation");
  }
  lock.unlock();
  return async.Get();
}

}  // namespace pandrel::testing
