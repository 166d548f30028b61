// The interface's objects (platform, watcher, device, service, characteristic) over the client
// loop's units. Their methods run on any thread, return at once and post their work to the loop;
// results complete there.
#include "ble/bluez/bluez_platform.h"

#include <atomic>
#include <future>
#include <map>

#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/dbus_errors.h"
#include "ble/bluez/discovery.h"
#include "ble/bluez/link.h"
#include "ble/bluez/notifications.h"
#include "ble/bluez/object_cache.h"
#include "ble/bluez/write_queue.h"

namespace pandrel::ble::bluez {
namespace {

constexpr uint16_t kBatteryServiceCode = 0x180F;
constexpr uint16_t kBatteryLevelCode = 0x2A19;

// Everything the platform runs on its loop; its units are used on the client loop only. Created and
// released from any thread through Create's owner: the last owner to go stops the loop, which tears
// down on its own thread.
class Core {
 public:
  static std::shared_ptr<Core> Create(Options options) {
    auto* core = new Core(options);
    core->loop.Start([core] { core->Teardown(); });
    return std::shared_ptr<Core>(core, [](Core* c) { c->loop.Stop([c] { delete c; }); });
  }

  const Options options;
  ClientLoop loop;  // first: the units below are used on it until it has ended
  ObjectCache cache{loop};
  BluezBus bus{loop, cache, static_cast<int>(options.callTimeout.count())};
  Notifications notifications{loop, bus, cache};
  Links links{loop, bus, cache, notifications, options.servicesResolvedTimeout};
  Discovery discovery{loop, bus, cache};

  WriteQueue& Writes(const std::string& characteristic) {
    auto& queue = writes_[characteristic];
    if (!queue) queue = std::make_unique<WriteQueue>(loop, bus, cache, characteristic);
    return *queue;
  }

  // Ends every link of this process and calls `done` once BlueZ has answered each Disconnect, or
  // after a second and a half.
  void CloseLinks(std::function<void()> done) {
    BLUEZ_ON_LOOP(loop);
    links.CloseAll();
    const gint64 deadline = LinksDeadline();
    if (!links.Disconnecting()) return done();
    auto timer = std::make_shared<pandrel::support::Timer>(loop.Context());
    timer->Start(20, [this, timer, deadline, done] {
      if (links.Disconnecting() && g_get_monotonic_time() < deadline) return true;
      loop.Post([timer, done] { done(); });  // the timer goes once its tick is over
      return false;
    });
  }

 private:
  static constexpr gint64 kDisconnectWait = 1500 * G_TIME_SPAN_MILLISECOND;

  // One wait for the links' Disconnect answers on the way out, however many steps ask for it.
  gint64 LinksDeadline() {
    if (!linksDeadline_) linksDeadline_ = g_get_monotonic_time() + kDisconnectWait;
    return linksDeadline_;
  }
  gint64 linksDeadline_ = 0;

  explicit Core(Options o) : options(o) {
    cache.events.added = [this](const std::string& path, const std::set<std::string>& interfaces) {
      discovery.OnAdded(path, interfaces);
      links.OnObjectAdded(path);
    };
    cache.events.removed = [this](const std::string& path,
                                  const std::set<std::string>& interfaces) {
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
      if (auto queue = writes_.find(path); queue != writes_.end())
        queue->second->OnWriteAcquiredChanged();
    };
    cache.events.batteryPercentage = [this](const std::string& device, uint8_t level) {
      notifications.OnBattery(device, level);
    };
    bus.events.gone = [this](const char* reason) { Gone(reason); };
    bus.events.back = [this] { discovery.OnBack(); };
  }

  // BlueZ (or the bus) went away: every wait ends with `reason`; D-Bus calls in flight fail by
  // themselves.
  void Gone(const char* reason) {
    links.OnGone(reason);
    notifications.OnGone();
    for (auto& [path, queue] : writes_) queue->Fail(reason);
    discovery.OnGone(reason);
  }

  // On the loop's thread once the loop has ended: the links go down first (bounded), then what is
  // still in flight is cancelled and everything pending ends.
  void Teardown() {
    links.CloseAll();
    loop.RunUntil([this] { return !links.Disconnecting(); }, LinksDeadline());
    bus.Cancel();
    loop.RunUntil([this] { return bus.CallsInFlight() == 0; },
                  g_get_monotonic_time() + 500 * G_TIME_SPAN_MILLISECOND);
    Gone(kShutDown);
    discovery.Shutdown(kShutDown);
    writes_.clear();
    bus.Close();
  }

  std::map<std::string, std::unique_ptr<WriteQueue>> writes_;
};

// Made on the client loop; its methods run on any thread and post to the loop.
class Characteristic final : public GattCharacteristic {
 public:
  Characteristic(std::shared_ptr<Core> core, std::shared_ptr<DeviceSession> session,
                 std::string path, Uuid uuid)
      : core_(std::move(core)),
        path_(std::move(path)),
        uuid_(uuid),
        battery_(Notifications::IsBatteryKey(path_)),
        subscriber_(std::make_shared<Subscriber>(
            Subscriber{std::move(session), {}, Subscriber::Delivery::None})) {
    core_->notifications.Subscribe(path_, subscriber_);
  }

  Uuid GetUuid() const override { return uuid_; }

  pandrel::support::Async<GattCommunicationStatus>
  WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    auto [async, done] = pandrel::support::MakeAsync<GattCommunicationStatus>();
    core_->loop.Post([core = core_, path = path_, subscriber = subscriber_, value, done = done] {
      core->notifications.Enable(path, subscriber, value, done);
    });
    return std::move(async);
  }

  EventToken AddValueChangedHandler(
      std::function<void(std::span<const uint8_t>)> handler) override {
    const EventToken token = ++lastToken_;
    core_->loop.Post([subscriber = subscriber_, token, handler = std::move(handler)]() mutable {
      subscriber->handlers.Add(token, std::move(handler));
    });
    return token;
  }
  void RemoveValueChangedHandler(EventToken token) override {
    core_->loop.Post([subscriber = subscriber_, token] { subscriber->handlers.Remove(token); });
  }

  pandrel::support::Async<GattWriteResult> WriteValueWithResultAsync(
      std::vector<uint8_t> value, GattWriteOption option) override {
    // The battery level is read-only, as the device would answer.
    if (battery_)
      return pandrel::support::Async<GattWriteResult>::FromValue(GattWriteResult{
          GattCommunicationStatus::AccessDenied, "The battery level is read-only."});
    auto [async, done] = pandrel::support::MakeAsync<GattWriteResult>();
    core_->loop.Post(
        [core = core_, path = path_, subscriber = subscriber_,
         write = PendingWrite{std::move(value), option == GattWriteOption::WriteWithoutResponse,
                              done}]() mutable {
          if (subscriber->session->closed) return write.done.Fail(Failure(kClosed));
          core->Writes(path).Push(std::move(write));
        });
    return std::move(async);
  }

 private:
  std::shared_ptr<Core> core_;
  std::string path_;
  Uuid uuid_;
  bool battery_;
  std::shared_ptr<Subscriber> subscriber_;
  std::atomic<EventToken> lastToken_{0};
};

// Made on the client loop; its method runs on any thread and posts to the loop.
class Service final : public GattDeviceService {
 public:
  Service(std::shared_ptr<Core> core, std::shared_ptr<DeviceSession> session, std::string path)
      : core_(std::move(core)), session_(std::move(session)), path_(std::move(path)) {}

  // BlueZ's GATT cache cannot be bypassed over D-Bus, so Uncached reads what bluetoothd resolved on
  // this connection.
  pandrel::support::Async<GattCharacteristicsResult> GetCharacteristicsAsync(
      BluetoothCacheMode) override {
    if (closed_) throw PlatformError(kClosed);
    auto [async, done] = pandrel::support::MakeAsync<GattCharacteristicsResult>();
    core_->loop.Post([core = core_, session = session_, path = path_, done = done] {
      done.Complete(Characteristics(core, session, path));
    });
    return std::move(async);
  }

  // BlueZ holds nothing per service: the link ends with the device object's close.
  void Close() override { closed_ = true; }

 private:
  static GattCharacteristicsResult Characteristics(const std::shared_ptr<Core>& core,
                                                   const std::shared_ptr<DeviceSession>& session,
                                                   const std::string& path) {
    GattCharacteristicsResult result;
    if (session->closed) {
      result.status = GattCommunicationStatus::Unreachable;
      return result;
    }
    if (Notifications::IsBatteryKey(path)) {
      result.characteristics.push_back(std::make_shared<Characteristic>(
          core, session, path, Uuid::FromShort(kBatteryLevelCode)));
      return result;
    }
    if (!core->cache.Has(path, kService)) {
      result.status = GattCommunicationStatus::Unreachable;
      return result;
    }
    for (auto& c : core->cache.Children(path, kCharacteristic)) {
      auto uuid = Uuid::Parse(core->cache.String(c, kCharacteristic, "UUID").value_or(""));
      if (uuid)
        result.characteristics.push_back(std::make_shared<Characteristic>(core, session, c, *uuid));
    }
    return result;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceSession> session_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Made on the client loop; its methods and its release run on any thread and post to the loop.
class Device final : public BluetoothLEDevice {
 public:
  Device(std::shared_ptr<Core> core, const std::string& path)
      : core_(std::move(core)),
        session_(core_->links.Open(path)),
        name_(core_->cache.String(path, kDevice, "Name").value_or("")) {}
  // The last reference to a device object ends its link, as closing it does.
  ~Device() override { Close(); }

  std::string Name() const override { return name_; }

  // Connects (BlueZ's Connect), waits for bluetoothd to resolve the services (BlueZ's cache cannot
  // be bypassed over D-Bus: Uncached is what it resolved on this connection), then lists them in
  // handle order.
  pandrel::support::Async<GattDeviceServicesResult> GetGattServicesAsync(
      BluetoothCacheMode) override {
    auto [async, done] = pandrel::support::MakeAsync<GattDeviceServicesResult>();
    core_->loop.Post([core = core_, session = session_, done = done] {
      core->links.Resolve(session, [core, session, done](std::exception_ptr error) {
        if (error) return done.Fail(error);
        done.Complete(Services(core, session));
      });
    });
    return std::move(async);
  }

  EventToken AddConnectionStatusChangedHandler(
      std::function<void(BluetoothConnectionStatus)> handler) override {
    const EventToken token = ++lastToken_;
    core_->loop.Post([session = session_, token, handler = std::move(handler)]() mutable {
      session->linkHandlers.Add(token, std::move(handler));
    });
    return token;
  }
  void RemoveConnectionStatusChangedHandler(EventToken token) override {
    core_->loop.Post([session = session_, token] { session->linkHandlers.Remove(token); });
  }

  // Over BlueZ this ends the link at once (unless another device object holds it), whatever is
  // still open of it.
  void Close() override {
    core_->loop.Post([core = core_, session = session_] { core->links.Close(session); });
  }

 private:
  static GattDeviceServicesResult Services(const std::shared_ptr<Core>& core,
                                           const std::shared_ptr<DeviceSession>& session) {
    GattDeviceServicesResult result;
    const std::string& device = session->device;
    bool batteryService = false;
    // Paths carry the attribute handle in fixed-width hex, so path order is handle order.
    for (auto& path : core->cache.Children(device, kService)) {
      auto uuid = Uuid::Parse(core->cache.String(path, kService, "UUID").value_or(""));
      if (uuid && uuid->ShortCode() == kBatteryServiceCode) batteryService = true;
      result.services.push_back(std::make_shared<Service>(core, session, path));
    }
    // bluetoothd's battery plugin claims the battery service (its UUID stays in the device's UUIDs)
    // and shows the level as Battery1 instead, which may appear only once the plugin has read it.
    if (!batteryService &&
        (core->cache.Has(device, kBattery) || ListsBatteryService(*core, device))) {
      result.services.push_back(
          std::make_shared<Service>(core, session, Notifications::BatteryKey(device)));
    }
    return result;
  }

  static bool ListsBatteryService(const Core& core, const std::string& device) {
    for (auto& text :
         core.cache.Strings(device, kDevice, "UUIDs").value_or(std::vector<std::string>{})) {
      auto uuid = Uuid::Parse(text);
      if (uuid && *uuid == Uuid::FromShort(kBatteryServiceCode)) return true;
    }
    return false;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceSession> session_;
  std::string name_;
  std::atomic<EventToken> lastToken_{0};
};

// Any thread; everything it does is posted to the loop.
class Watcher final : public BluetoothLEAdvertisementWatcher {
 public:
  explicit Watcher(std::shared_ptr<Core> core)
      : core_(std::move(core)), state_(std::make_shared<Discovery::Watcher>()) {
    core_->loop.Post([core = core_, state = state_] { core->discovery.Add(state); });
  }
  ~Watcher() override {
    core_->loop.Post([core = core_, state = state_] { core->discovery.Remove(state); });
  }
  // BlueZ's LE discovery scans actively, so scan responses with names come in any case.
  void SetScanningMode(BluetoothLEScanningMode) override {}
  void AddReceivedHandler(
      std::function<void(const AdvertisementReceivedEventArgs&)> handler) override {
    core_->loop.Post([state = state_, handler = std::move(handler)]() mutable {
      state->handlers.push_back(std::move(handler));
    });
  }
  pandrel::support::Async<void> Start() override {
    auto [async, done] = pandrel::support::MakeAsync<void>();
    core_->loop.Post(
        [core = core_, state = state_, done = done] { core->discovery.Start(state, done); });
    return std::move(async);
  }
  void Stop() override {
    core_->loop.Post([core = core_, state = state_] { core->discovery.Stop(state); });
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Discovery::Watcher> state_;
};

// Any thread; its release waits (bounded) for the links to end, so not on the client loop.
class Platform final : public BluetoothPlatform {
 public:
  explicit Platform(Options options) : core_(Core::Create(options)) {}

  // The platform going (at exit, or when another is installed) ends this process's links even
  // where device objects are still held, within about a second and a half.
  ~Platform() override {
    if (core_->loop.OnThread()) {
      core_->loop.Post([core = core_] { core->CloseLinks([] {}); });
      return;
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto future = closed->get_future();
    core_->loop.Post(
        [core = core_, closed] { core->CloseLinks([closed] { closed->set_value(); }); });
    future.wait_for(std::chrono::seconds(2));
  }

  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    return std::make_shared<Watcher>(core_);
  }

  // A device BlueZ has no object for is looked for by discovery first, as opening one by address
  // alone works elsewhere.
  pandrel::support::Async<std::shared_ptr<BluetoothLEDevice>> FromBluetoothAddressAsync(
      uint64_t address) override {
    auto [async, done] = pandrel::support::MakeAsync<std::shared_ptr<BluetoothLEDevice>>();
    core_->loop.Post([core = core_, address, done = done] {
      core->bus.WhenReady([core, address, done](const std::string* error) {
        if (error) return done.Fail(Failure(*error));
        if (!core->discovery.Adapter()) return done.Fail(Failure(kNoAdapter));
        core->discovery.Find(address, core->options.addressSearchTimeout,
                             [core, done](std::optional<std::string> path) {
                               if (!path) return done.Complete(nullptr);
                               done.Complete(std::make_shared<Device>(core, *path));
                             });
      });
    });
    return std::move(async);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<BluetoothPlatform> CreatePlatform(Options options) {
  return std::make_shared<Platform>(options);
}

}  // namespace pandrel::ble::bluez
