#include "ble/bluez/discovery.h"

#include <algorithm>

#include "ble/bluez/dbus_errors.h"
#include "support/debug_log.h"

namespace pandrel::ble::bluez {
namespace {

GVariant* DiscoveryFilter() {
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  // Every advertisement again, not only changed data. Any filter lowers bluetoothd's RSSI report
  // threshold from 8 dBm to zero. No RSSI value: with one, the kernel drops every report whose
  // controller gives no RSSI (127), as virtual controllers do.
  g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
  return g_variant_new("(@a{sv})", g_variant_builder_end(&filter));
}

}  // namespace

std::optional<std::string> Discovery::Adapter() const {
  std::optional<std::string> lowest;
  for (auto& path : cache_.All(kAdapter)) {
    if (!lowest || path.size() < lowest->size() ||
        (path.size() == lowest->size() && path < *lowest))
      lowest = path;
  }
  return lowest;
}

std::optional<std::string> Discovery::DeviceOf(uint64_t address) const {
  auto adapter = Adapter();
  if (!adapter) return std::nullopt;
  for (auto& device : cache_.Children(*adapter, kDevice)) {
    if (cache_.Address(device) == address) return device;
  }
  return std::nullopt;
}

void Discovery::Remove(const std::shared_ptr<Watcher>& watcher) {
  BLUEZ_ON_LOOP(loop_);
  std::erase(watchers_, watcher);
  for (auto& done : std::exchange(watcher->starting, {})) done.Cancel();
  watcher->running = false;
  Reconcile();
}

void Discovery::Start(const std::shared_ptr<Watcher>& watcher,
                      pandrel::support::AsyncCompleter<void> done) {
  BLUEZ_ON_LOOP(loop_);
  watcher->running = true;
  watcher->starting.push_back(std::move(done));
  Reconcile();
}

void Discovery::Stop(const std::shared_ptr<Watcher>& watcher) {
  BLUEZ_ON_LOOP(loop_);
  watcher->running = false;
  // A started watcher's Stopped comes now; one whose start still waits for BlueZ gets it once that
  // start completes (CompleteStarts).
  if (std::exchange(watcher->started, false)) RaiseStopped({watcher}, {});
  Reconcile();
}

void Discovery::Find(uint64_t address, std::chrono::milliseconds within,
                     std::function<void(std::optional<std::string>)> done) {
  BLUEZ_ON_LOOP(loop_);
  if (auto device = DeviceOf(address)) return done(device);
  auto search = std::make_shared<Search>(address, std::move(done), loop_.Context());
  // The tick holds the search, so its timer outlives the tick; ending the search stops the timer.
  search->timer.Start(static_cast<unsigned>(within.count()), [this, search] {
    auto it = std::find(searches_.begin(), searches_.end(), search);
    if (it == searches_.end()) return false;
    searches_.erase(it);
    auto ended = std::move(search->done);
    ended(std::nullopt);
    Reconcile();
    return false;
  });
  searches_.push_back(std::move(search));
  Reconcile();
}

bool Discovery::Wanted() const {
  if (!searches_.empty()) return true;
  // A start stopped before BlueZ answered still waits for that answer, so that it can tell how it
  // went.
  for (auto& w : watchers_) {
    if (w->running || !w->starting.empty()) return true;
  }
  return false;
}

void Discovery::SetState(State next) {
  static constexpr const char* kNames[] = {"off", "starting", "on", "stopping"};
  if (next != state_)
    PANDREL_DEBUG(pandrel::support::kLogBluez, "discovery on %s: %s -> %s", adapter_.c_str(),
                  kNames[static_cast<int>(state_)], kNames[static_cast<int>(next)]);
  state_ = next;
}

// One step towards what is wanted; the reply of each call takes the next.
void Discovery::Reconcile() {
  BLUEZ_ON_LOOP(loop_);
  if (state_ == State::Starting || state_ == State::Stopping) return;
  if (!Wanted()) {
    if (state_ != State::On) return;
    SetState(State::Stopping);
    bus_.Call(adapter_, kAdapter, "StopDiscovery", nullptr, nullptr,
              [this, generation = generation_](GVariant*, GUnixFDList*, const GError*) {
                if (generation != generation_) return;
                SetState(State::Off);
                Reconcile();
              });
    return;
  }
  if (state_ == State::On) return CompleteStarts();
  if (!bus_.Ready()) {
    bus_.WhenReady([this](const std::string* error) {
      if (!error) return Reconcile();
      FailStarts(*error);
      EndSearches();
    });
    return;
  }
  auto adapter = Adapter();
  if (!adapter) {
    FailStarts(kNoAdapter, BluetoothError::RadioNotAvailable);
    return EndSearches();
  }
  if (!cache_.IsTrue(*adapter, kAdapter, "Powered")) {
    FailStarts(
        "The Bluetooth adapter " + adapter->substr(adapter->rfind('/') + 1) + " is powered off.",
        BluetoothError::RadioNotAvailable);
    return EndSearches();
  }
  Begin(*adapter);
}

void Discovery::Begin(const std::string& adapter) {
  adapter_ = adapter;
  SetState(State::Starting);
  // The filter is this client's; should BlueZ refuse it, discovery still runs without.
  bus_.Call(adapter, kAdapter, "SetDiscoveryFilter", DiscoveryFilter(), nullptr,
            [this, adapter, generation = generation_](GVariant*, GUnixFDList*, const GError*) {
              if (generation != generation_) return;
              bus_.Call(adapter, kAdapter, "StartDiscovery", nullptr, nullptr,
                        [this, generation](GVariant*, GUnixFDList*, const GError* error) {
                          Started(generation, error);
                        });
            });
}

void Discovery::Started(unsigned generation, const GError* error) {
  if (generation != generation_) return;
  if (error) {
    const DbusError e = ErrorOf(error);
    // BlueZ counts discovery per client: this connection's is already on.
    if (e.name != "org.bluez.Error.InProgress") {
      SetState(State::Off);
      FailStarts(e.Text());
      return EndSearches();  // no retry here: the adapter's next change reconciles again
    }
  }
  SetState(State::On);
  CompleteStarts();
  Reconcile();
}

void Discovery::Lose() {
  ++generation_;
  SetState(State::Off);
}

void Discovery::StopWatchers(BluetoothError error, const std::string& message) {
  std::vector<std::shared_ptr<Watcher>> stopped;
  for (auto& w : watchers_) {
    if (!std::exchange(w->started, false)) continue;
    w->running = false;
    stopped.push_back(w);
  }
  RaiseStopped(stopped, {error, message});
}

void Discovery::RaiseStopped(const std::vector<std::shared_ptr<Watcher>>& watchers,
                             const AdvertisementWatcherStoppedEventArgs& args) {
  for (auto& watcher : watchers) {
    for (auto& handler : watcher->stoppedHandlers) {
      try {
        handler(args);
      } catch (...) {
        // The handler's failure is its own.
      }
    }
  }
}

void Discovery::FailStarts(const std::string& message, BluetoothError error) {
  for (auto& w : watchers_) {
    if (w->starting.empty()) continue;
    w->running = false;
    for (auto& done : std::exchange(w->starting, {})) done.Fail(Failure(message));
  }
  StopWatchers(error, message);  // discovery does not run for those already started either
}

void Discovery::CompleteStarts() {
  const auto watchers = watchers_;
  for (auto& w : watchers) {
    if (w->starting.empty()) continue;
    for (auto& done : std::exchange(w->starting, {})) done.Complete();
    if (w->running) {
      w->started = true;
    } else {
      RaiseStopped({w}, {});  // stopped while starting
    }
  }
}

void Discovery::EndSearches() {
  auto ended = std::move(searches_);
  searches_.clear();
  for (auto& search : ended) {
    search->timer.Stop();
    search->done(std::nullopt);
  }
}

void Discovery::OnAdded(const std::string& path, const std::set<std::string>& interfaces) {
  if (interfaces.count(kAdapter)) Reconcile();
  if (interfaces.count(kDevice)) {
    Found(path);
    if (cache_.Int16(path, kDevice, "RSSI")) Advertised(path);
  }
}

void Discovery::OnRemoved(const std::string& path, const std::set<std::string>& interfaces) {
  if (!interfaces.count(kAdapter) || path != adapter_) return;
  if (state_ != State::Off) Lose();
  StopWatchers(BluetoothError::RadioNotAvailable,
               "The Bluetooth adapter " + path.substr(path.rfind('/') + 1) + " was removed.");
  Reconcile();
}

void Discovery::OnDeviceChanged(const std::string& path, bool advertised) {
  Found(path);
  if (advertised && cache_.Int16(path, kDevice, "RSSI")) Advertised(path);
}

// Powering off ends every client's discovery, and the started watchers stop. Discovering false
// with the adapter powered is no end yet: bluetoothd also restarts discovery (for another client's
// filter), sends the reason after it (the adapter's removal), or batches a quick off and on into
// Powered true with Discovering false. Discovery is begun again: BlueZ answers InProgress while
// this client's still runs, and the reason, if any, arrives before its answer.
void Discovery::OnAdapterChanged(const std::string& path) {
  if (path == adapter_) {
    const bool powered = cache_.IsTrue(path, kAdapter, "Powered");
    if (state_ != State::Off && !powered) {
      Lose();
      StopWatchers(
          BluetoothError::RadioNotAvailable,
          "The Bluetooth adapter " + path.substr(path.rfind('/') + 1) + " was powered off.");
    } else if (state_ == State::On && !cache_.IsTrue(path, kAdapter, "Discovering")) {
      Lose();
    }
  }
  Reconcile();
}

void Discovery::OnGone(const char* reason) {
  Lose();
  FailStarts(reason);
}

void Discovery::Shutdown(const char* reason) {
  FailStarts(reason);
  EndSearches();
}

void Discovery::Advertised(const std::string& device) {
  if (adapter_.empty() || cache_.Parent(device) != adapter_) return;
  AdvertisementReceivedEventArgs args;
  const auto address = cache_.Address(device);
  const auto rssi = cache_.Int16(device, kDevice, "RSSI");
  if (!address || !rssi) return;
  args.bluetoothAddress = *address;
  args.rawSignalStrengthInDBm = *rssi;
  args.localName = cache_.String(device, kDevice, "Name").value_or("");
  const auto watchers = watchers_;  // a handler may let its watcher go
  for (auto& watcher : watchers) {
    if (!watcher->running) continue;
    for (size_t h = 0; h < watcher->handlers.size(); ++h) {
      try {
        watcher->handlers[h](args);
      } catch (...) {
        // A failing handler loses this one advertisement.
      }
    }
  }
}

void Discovery::Found(const std::string& device) {
  if (searches_.empty()) return;
  const auto address = cache_.Address(device);
  if (!address || cache_.Parent(device) != Adapter()) return;
  bool ended = false;
  for (auto it = searches_.begin(); it != searches_.end();) {
    if ((*it)->address != *address) {
      ++it;
      continue;
    }
    auto search = std::move(*it);
    it = searches_.erase(it);
    search->timer.Stop();
    search->done(device);
    ended = true;
  }
  if (ended) Reconcile();
}

}  // namespace pandrel::ble::bluez
