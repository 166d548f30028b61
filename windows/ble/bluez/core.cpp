/*
 * Routes cache and bus events to the units that act on them, and ends those units in a fixed
 * order. Create starts the loop's thread with Teardown as its closing work, and letting go of the
 * last shared_ptr stops the loop before the Core is deleted. A lost bus and a shutdown both pass
 * through Gone, so pending work ends the same way in either case.
 */
#include "ble/bluez/core.h"

#include "ble/bluez/dbus_errors.h"

namespace pandrel::ble::bluez {
namespace {
constexpr gint64 kDisconnectWait = 1500 * G_TIME_SPAN_MILLISECOND;
}  // namespace

std::shared_ptr<Core> Core::Create(Options options) {
  auto* core = new Core(options);
  core->loop.Start([core] { core->Teardown(); });
  // Deleting in Stop's continuation keeps the units alive while Teardown still uses them, even
  // when the last owner goes on the loop's own thread.
  return std::shared_ptr<Core>(core, [](Core* c) { c->loop.Stop([c] { delete c; }); });
}

Core::Core(Options o) : options(o) {
  cache.events.added = [this](const std::string& path, const std::set<std::string>& interfaces) {
    discovery.OnAdded(path, interfaces);
    links.OnObjectAdded(path);
  };
  cache.events.removed = [this](const std::string& path, const std::set<std::string>& interfaces) {
    if (interfaces.count(kDevice)) links.OnDeviceRemoved(path);
    discovery.OnRemoved(path, interfaces);
  };
  cache.events.device = [this](const std::string& path, bool advertised, bool connectedChanged,
                               bool servicesResolvedChanged) {
    links.OnDeviceChanged(path, connectedChanged, servicesResolvedChanged);
    discovery.OnDeviceChanged(path, advertised);
  };
  cache.events.adapterChanged = [this](const std::string& path) {
    discovery.OnAdapterChanged(path);
  };
  cache.events.characteristicValue = [this](const std::string& path,
                                            const std::vector<uint8_t>& value) {
    notifications.OnValue(path, value);
  };
  cache.events.writeAcquired = [this](const std::string& path) {
    // Looks up without creating: a characteristic never passed to Writes has no queue to tell.
    if (auto queue = writes_.find(path); queue != writes_.end())
      queue->second->OnWriteAcquiredChanged();
  };
  cache.events.batteryPercentage = [this](const std::string& device, uint8_t level) {
    notifications.OnBattery(device, level);
  };
  bus.events.gone = [this](const char* reason) { Gone(reason); };
  bus.events.back = [this] { discovery.OnBack(); };
}

WriteQueue& Core::Writes(const std::string& characteristic) {
  auto& queue = writes_[characteristic];
  if (!queue) queue = std::make_unique<WriteQueue>(loop, bus, cache, characteristic);
  return *queue;
}

void Core::CloseLinks(std::function<void()> done) {
  BLUEZ_ON_LOOP(loop);
  links.CloseAll();
  const gint64 deadline = LinksDeadline();
  if (!links.Disconnecting()) return done();
  auto timer = std::make_shared<pandrel::support::Timer>(loop.Context());
  // The tick holds its own timer, which would otherwise die when this function returns.
  timer->Start(20, [this, timer, deadline, done] {
    if (links.Disconnecting() && g_get_monotonic_time() < deadline) return true;
    loop.Post([timer, done] { done(); });  // the timer goes once its tick is over
    return false;
  });
}

gint64 Core::LinksDeadline() {
  // Zero means not yet set. If CloseLinks asks first and Teardown follows 1.0 s later, Teardown
  // waits at most 0.5 s more.
  if (!linksDeadline_) linksDeadline_ = g_get_monotonic_time() + kDisconnectWait;
  return linksDeadline_;
}

void Core::Gone(const char* reason) {
  links.OnGone(reason);
  notifications.OnGone();
  for (auto& [path, queue] : writes_) queue->Fail(reason);
  discovery.OnGone(reason);
}

void Core::Teardown() {
  links.CloseAll();
  loop.RunUntil([this] { return !links.Disconnecting(); }, LinksDeadline());
  bus.Cancel();
  // Replies to cancelled calls still run callbacks that use the units, so the loop turns until
  // they are in, half a second at most.
  loop.RunUntil([this] { return bus.CallsInFlight() == 0; },
                g_get_monotonic_time() + 500 * G_TIME_SPAN_MILLISECOND);
  Gone(kShutDown);
  // Gone leaves address searches waiting for BlueZ to return; here they end with nothing found.
  discovery.Shutdown(kShutDown);
  writes_.clear();
  bus.Close();
}

}  // namespace pandrel::ble::bluez
