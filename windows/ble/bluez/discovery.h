// Discovery on BlueZ's adapter: the watchers that want it, searches for one address (opening a
// device BlueZ has not seen yet), and one discovery session of this client that follows them. The
// session is brought to what is wanted step by step, one call at a time, so a start followed at
// once by a stop ends with discovery off. When discovery ends without a Stop (the adapter powered
// off or gone, bluetoothd gone), the started watchers stop with an error naming the reason;
// searches resume when the adapter comes back. Runs on the client loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/bluetooth.h"
#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/object_cache.h"
#include "support/glib_timer.h"
#include "support/task.h"

namespace pandrel::ble::bluez {

class Discovery {
 public:
  struct Watcher {
    bool running = false;  // wanted
    bool started = false;  // a start completed and its Stopped is still to come
    std::vector<std::function<void(const AdvertisementReceivedEventArgs&)>> handlers;
    std::vector<std::function<void(const AdvertisementWatcherStoppedEventArgs&)>> stoppedHandlers;
    std::vector<pandrel::support::AsyncCompleter<void>>
        starting;  // Start calls waiting for BlueZ's answer
  };

  Discovery(ClientLoop& loop, BluezBus& bus, ObjectCache& cache)
      : loop_(loop), bus_(bus), cache_(cache) {}
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void Add(const std::shared_ptr<Watcher>& watcher) { watchers_.push_back(watcher); }
  void Remove(const std::shared_ptr<Watcher>& watcher);
  // Completes once BlueZ runs discovery for it, or fails with BlueZ's message.
  void Start(const std::shared_ptr<Watcher>& watcher, pandrel::support::AsyncCompleter<void> done);
  void Stop(const std::shared_ptr<Watcher>& watcher);

  // The lowest-numbered adapter (hci2 before hci10), so that a machine with several always uses the
  // same one; nullopt when BlueZ has none.
  std::optional<std::string> Adapter() const;
  // The adapter's device object of that address.
  std::optional<std::string> DeviceOf(uint64_t address) const;
  // Discovers until a device of that address shows up (`done` with its path) or `within` has passed
  // (`done` with nullopt); discovery for watchers goes on undisturbed.
  void Find(uint64_t address, std::chrono::milliseconds within,
            std::function<void(std::optional<std::string> device)> done);

  // From the cache and the bus.
  void OnAdded(const std::string& path, const std::set<std::string>& interfaces);
  void OnRemoved(const std::string& path, const std::set<std::string>& interfaces);
  void OnDeviceChanged(const std::string& path, bool advertised);
  void OnAdapterChanged(const std::string& path);
  void OnGone(const char* reason);
  void OnBack() { Reconcile(); }
  // Teardown: pending starts fail, searches end finding nothing.
  void Shutdown(const char* reason);

 private:
  enum class State { Off, Starting, On, Stopping };
  void SetState(State next);
  struct Search {
    Search(uint64_t a, std::function<void(std::optional<std::string>)> d, GMainContext* context)
        : address(a), done(std::move(d)), timer(context) {}
    uint64_t address;
    std::function<void(std::optional<std::string>)> done;
    pandrel::support::Timer timer;
  };

  bool Wanted() const;
  void Reconcile();
  void Begin(const std::string& adapter);
  void Started(unsigned generation, const GError* error);
  void Lose();  // BlueZ no longer runs this client's discovery (or may not)
  // Discovery does not run for the started watchers: they stop, with this reason.
  void StopWatchers(BluetoothError error, const std::string& message);
  static void RaiseStopped(const std::vector<std::shared_ptr<Watcher>>& watchers,
                           const AdvertisementWatcherStoppedEventArgs& args);
  // Starts fail with the message, and started watchers stop with it.
  void FailStarts(const std::string& message, BluetoothError error = BluetoothError::OtherError);
  void CompleteStarts();
  void EndSearches();
  void Advertised(const std::string& device);
  void Found(const std::string& device);

  ClientLoop& loop_;
  BluezBus& bus_;
  ObjectCache& cache_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::list<std::shared_ptr<Search>> searches_;
  State state_ = State::Off;
  std::string adapter_;      // where this client's discovery runs (or is being started or stopped)
  unsigned generation_ = 0;  // replies to calls before the last Lose are stale
};

}  // namespace pandrel::ble::bluez
