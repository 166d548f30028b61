// The interface's objects (platform, watcher, device, service, characteristic) over the client
// loop's units (core.h). Their methods run on any thread, return at once and post their work to
// the loop; results complete there.
#include "ble/bluez/bluez_platform.h"

#include <atomic>
#include <future>

#include "ble/bluez/core.h"
#include "ble/bluez/dbus_errors.h"

namespace pandrel::ble::bluez {
namespace {

constexpr uint16_t kBatteryServiceCode = 0x180F;
constexpr uint16_t kBatteryLevelCode = 0x2A19;

// A handler list lives on the loop; its token is handed out at once, so a removal posted after the
// addition finds it.
template <class Owner, class... Args>
EventToken AddOnLoop(ClientLoop& loop, std::atomic<EventToken>& last, std::shared_ptr<Owner> owner,
                     Handlers<Args...> Owner::*list, std::function<void(Args...)> handler) {
  const EventToken token = ++last;
  loop.Post([owner = std::move(owner), list, token, handler = std::move(handler)]() mutable {
    ((*owner).*list).Add(token, std::move(handler));
  });
  return token;
}

template <class Owner, class... Args>
void RemoveOnLoop(ClientLoop& loop, std::shared_ptr<Owner> owner, Handlers<Args...> Owner::*list,
                  EventToken token) {
  loop.Post([owner = std::move(owner), list, token] { ((*owner).*list).Remove(token); });
}

// Made on the client loop; its methods run on any thread and post to the loop.
class Characteristic final : public GattCharacteristic {
 public:
  Characteristic(std::shared_ptr<Core> core, std::shared_ptr<DeviceSession> session, GattKey key,
                 Uuid uuid)
      : core_(std::move(core)),
        key_(std::move(key)),
        uuid_(uuid),
        subscriber_(std::make_shared<Subscriber>(
            Subscriber{std::move(session), {}, Subscriber::Delivery::None})) {
    core_->notifications.Subscribe(key_, subscriber_);
  }

  Uuid GetUuid() const override { return uuid_; }

  pandrel::support::Async<GattCommunicationStatus>
  WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    auto [async, done] = pandrel::support::MakeAsync<GattCommunicationStatus>();
    core_->loop.Post([core = core_, key = key_, subscriber = subscriber_, value, done = done] {
      core->notifications.Enable(key, subscriber, value, done);
    });
    return std::move(async);
  }

  EventToken AddValueChangedHandler(
      std::function<void(std::span<const uint8_t>)> handler) override {
    return AddOnLoop(core_->loop, lastToken_, subscriber_, &Subscriber::handlers,
                     std::move(handler));
  }
  void RemoveValueChangedHandler(EventToken token) override {
    RemoveOnLoop(core_->loop, subscriber_, &Subscriber::handlers, token);
  }

  pandrel::support::Async<GattWriteResult> WriteValueWithResultAsync(
      std::vector<uint8_t> value, GattWriteOption option) override {
    // The battery level is read-only, as the device would answer.
    if (key_.batteryLevel)
      return pandrel::support::Async<GattWriteResult>::FromValue(GattWriteResult{
          GattCommunicationStatus::AccessDenied, "The battery level is read-only."});
    auto [async, done] = pandrel::support::MakeAsync<GattWriteResult>();
    core_->loop.Post(
        [core = core_, path = key_.path, subscriber = subscriber_,
         write = PendingWrite{std::move(value), option == GattWriteOption::WriteWithoutResponse,
                              done}]() mutable {
          if (subscriber->session->closed) return write.done.Fail(Failure(kClosed));
          core->Writes(path).Push(std::move(write));
        });
    return std::move(async);
  }

 private:
  std::shared_ptr<Core> core_;
  GattKey key_;
  Uuid uuid_;
  std::shared_ptr<Subscriber> subscriber_;
  std::atomic<EventToken> lastToken_{0};
};

// Made on the client loop; its method runs on any thread and posts to the loop.
class Service final : public GattDeviceService {
 public:
  Service(std::shared_ptr<Core> core, std::shared_ptr<DeviceSession> session, GattKey key)
      : core_(std::move(core)), session_(std::move(session)), key_(std::move(key)) {}

  // BlueZ's GATT cache cannot be bypassed over D-Bus, so Uncached reads what bluetoothd resolved on
  // this connection.
  pandrel::support::Async<GattCharacteristicsResult> GetCharacteristicsAsync(
      BluetoothCacheMode) override {
    if (closed_) throw PlatformError(kClosed);
    auto [async, done] = pandrel::support::MakeAsync<GattCharacteristicsResult>();
    core_->loop.Post([core = core_, session = session_, key = key_, done = done] {
      done.Complete(Characteristics(core, session, key));
    });
    return std::move(async);
  }

  // BlueZ holds nothing per service: the link ends with the device object's close.
  void Close() override { closed_ = true; }

 private:
  static GattCharacteristicsResult Characteristics(const std::shared_ptr<Core>& core,
                                                   const std::shared_ptr<DeviceSession>& session,
                                                   const GattKey& key) {
    GattCharacteristicsResult result;
    if (session->closed) {
      result.status = GattCommunicationStatus::Unreachable;
      return result;
    }
    if (key.batteryLevel) {
      result.characteristics.push_back(
          std::make_shared<Characteristic>(core, session, key, Uuid::FromShort(kBatteryLevelCode)));
      return result;
    }
    const std::string& path = key.path;
    if (!core->cache.Has(path, kService)) {
      result.status = GattCommunicationStatus::Unreachable;
      return result;
    }
    for (auto& c : core->cache.Children(path, kCharacteristic)) {
      auto uuid = Uuid::Parse(core->cache.String(c, kCharacteristic, "UUID").value_or(""));
      if (uuid)
        result.characteristics.push_back(
            std::make_shared<Characteristic>(core, session, GattKey{c}, *uuid));
    }
    return result;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceSession> session_;
  GattKey key_;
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
    return AddOnLoop(core_->loop, lastToken_, session_, &DeviceSession::linkHandlers,
                     std::move(handler));
  }
  void RemoveConnectionStatusChangedHandler(EventToken token) override {
    RemoveOnLoop(core_->loop, session_, &DeviceSession::linkHandlers, token);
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
      result.services.push_back(std::make_shared<Service>(core, session, GattKey{path}));
    }
    // bluetoothd's battery plugin claims the battery service (its UUID stays in the device's UUIDs)
    // and shows the level as Battery1 instead, which may appear only once the plugin has read it.
    if (!batteryService &&
        (core->cache.Has(device, kBattery) || ListsBatteryService(*core, device))) {
      result.services.push_back(
          std::make_shared<Service>(core, session, GattKey::BatteryLevelOf(device)));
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
  void AddStoppedHandler(
      std::function<void(const AdvertisementWatcherStoppedEventArgs&)> handler) override {
    core_->loop.Post([state = state_, handler = std::move(handler)]() mutable {
      state->stoppedHandlers.push_back(std::move(handler));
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
