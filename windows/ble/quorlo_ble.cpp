#include "ble/quorlo_ble.h"

#include "support/base64.h"
#include "support/debug_log.h"
#include "support/failure_message.h"
#include "support/hex.h"

namespace QuorloQ5 {

using pandrel::ble::GattCommunicationStatus;
using pandrel::ble::GattWriteOption;

namespace {

constexpr uint16_t kRxTxShortCode = 0x1F1F;
constexpr uint16_t kOtaShortCode = 0x331F;
constexpr uint16_t kBatteryShortCode = 0x2A19;

bool HasQuorloPrefix(std::string_view name) {
  const std::string_view prefix = name.substr(0, 5);
  return prefix == "QL_Q5" || prefix == "QL-Q5";
}

bool IsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct ModuleReleased {};
struct ConnectSuperseded {};

// The failure being handled, in words: the platform's own message where it has one.
std::string CurrentFailure() {
  try {
    throw;
  } catch (const pandrel::support::OperationCancelled&) {
    return "cancelled";
  } catch (const std::exception& error) {
    return pandrel::support::Printable(error.what());
  } catch (const ModuleReleased&) {
    return "the module was released";
  } catch (const ConnectSuperseded&) {
    return "a later connect took over";
  } catch (...) {
    return "an unknown failure";
  }
}

// Inside a catch: one line saying what failed, and why.
#define PANDREL_BLE_FAILED(what, ...)                                              \
  PANDREL_DEBUG(pandrel::support::kLogBle, what ": %s" __VA_OPT__(, ) __VA_ARGS__, \
                CurrentFailure().c_str())

void CloseQuietly(const std::shared_ptr<pandrel::ble::BluetoothLEDevice>& device) noexcept {
  if (!device) return;
  try {
    device->Close();
  } catch (...) {
    PANDREL_BLE_FAILED("closing the device");
  }
}

// The "onNotify" payload, rebuilt in an object kept per platform thread: notifications are the
// module's hot path, and reusing the object saves its two nodes and their keys on every value.
const react::JSValueObject& NotifyPayload(const std::string& channel,
                                          std::span<const uint8_t> value) {
  thread_local react::JSValueObject payload{{"base64", ""}, {"channel", ""}};
  payload.find("base64")->second = pandrel::support::Base64Encode(value);
  std::get<std::string>(payload.find("channel")->second.Get()) = channel;
  return payload;
}

// From a platform thread: `work` runs on the module thread unless the module is gone by then.
void PostInside(pandrel::support::Executor* executor,
                std::shared_ptr<pandrel::support::Liveness> liveness, std::function<void()> work) {
  pandrel::support::Executor::PostIfAlive(executor,
                                          [liveness = std::move(liveness), work = std::move(work)] {
                                            pandrel::support::Inside inside(*liveness);
                                            if (inside) work();
                                          });
}

// The platform answers a start later (BlueZ can take many seconds); the module thread does not wait
// for it. Touches no member, so it needs no hold on the module; `failed` tells the module.
pandrel::support::Task<void> StartScanTask(pandrel::support::Async<void> started,
                                           react::ReactPromise<void> result,
                                           std::function<void()> failed) {
  try {
    co_await std::move(started);
    result.Resolve();
  } catch (const std::exception& error) {
    result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
    failed();
  }
}

}  // namespace

// A connect task's presence in the module: held while the task works on the module's members, let
// go while it waits for the platform, so the module's destruction never waits on a suspended task.
// Taking it back throws ModuleReleased once the module is gone.
class QuorloBle::Hold {
 public:
  explicit Hold(std::shared_ptr<pandrel::support::Liveness> liveness)
      : liveness_(std::move(liveness)), held_(liveness_->Enter()) {}
  ~Hold() {
    if (held_) liveness_->Leave();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  template <class T>
  pandrel::support::Task<T> Wait(pandrel::support::Async<T> operation) {
    LetGo();
    T value = co_await std::move(operation);
    TakeBack();
    co_return value;
  }
  pandrel::support::Task<void> Wait(pandrel::support::Task<void> task) {
    LetGo();
    co_await std::move(task);
    TakeBack();
  }

 private:
  void LetGo() noexcept {
    liveness_->Leave();
    held_ = false;
  }
  void TakeBack() {
    held_ = liveness_->Enter();
    if (!held_) throw ModuleReleased{};
  }
  std::shared_ptr<pandrel::support::Liveness> liveness_;
  bool held_;
};

std::optional<uint64_t> QuorloBle::ParseAddress(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      pandrel::support::HexDigit(text[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t value = 0;
  bool anyDigit = false;
  for (int digit; i < text.size() && (digit = pandrel::support::HexDigit(text[i])) >= 0; ++i) {
    if (value >> 60) return std::nullopt;  // does not fit in 64 bits
    value = value << 4 | static_cast<uint64_t>(digit);
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  return negative ? 0 - value : value;
}

// A watcher stops asynchronously and refuses to start until its Stopped has arrived, so a start
// during a stop waits for it.
void QuorloBle::startScan(react::ReactPromise<void> result) {
  if (scan == Scan::Stopping) {
    startsAfterStop.push_back(std::move(result));
    return;
  }
  try {
    if (!watcher) {
      watcher = Bluetooth().CreateAdvertisementWatcher();
      watcher->AddStoppedHandler(
          [liveness = alive, module = this, executor = pandrel::support::Executor::Current()](
              const pandrel::ble::AdvertisementWatcherStoppedEventArgs& args) {
            PostInside(executor, liveness, [module, args] { module->OnScanStopped(args); });
          });
      watcher->SetScanningMode(pandrel::ble::BluetoothLEScanningMode::Active);
      watcher->AddReceivedHandler([liveness = alive, module = this](
                                      const pandrel::ble::AdvertisementReceivedEventArgs& args) {
        pandrel::support::Inside inside(*liveness);
        if (!inside) return;
        try {
          module->OnAdvertisement(args);
        } catch (...) {
          // This one advertisement is abandoned; scanning goes on.
          PANDREL_BLE_FAILED("an advertisement of %s",
                             pandrel::ble::IdText(args.bluetoothAddress).c_str());
        }
      });
    }
    auto started = watcher->Start();
    scan = Scan::On;
    const uint64_t start = ++scanStarts;
    static_cast<void>(StartScanTask(
        std::move(started), std::move(result),
        [liveness = alive, module = this, executor = pandrel::support::Executor::Current(), start] {
          PostInside(executor, liveness, [module, start] { module->OnScanStartFailed(start); });
        }));
  } catch (const std::exception& error) {
    result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
  }
}

void QuorloBle::stopScan(react::ReactPromise<void> result) {
  // Starts still waiting for the previous stop are overtaken by this one.
  for (auto& waiting : std::exchange(startsAfterStop, {})) waiting.Resolve();
  if (watcher) {
    try {
      watcher->Stop();
      if (scan == Scan::On) scan = Scan::Stopping;
    } catch (...) {
      PANDREL_BLE_FAILED("stopping the scan");
    }
  }
  result.Resolve();
}

// A scan the application still wants but the platform ended (the radio off, the adapter gone) is
// told to it, since nothing else would show that results stopped coming.
void QuorloBle::OnScanStopped(const pandrel::ble::AdvertisementWatcherStoppedEventArgs& args) {
  if (args.error != pandrel::ble::BluetoothError::Success) {
    PANDREL_DEBUG(pandrel::support::kLogBle, "the scan ended: %s",
                  pandrel::support::Printable(args.message).c_str());
    if (scan == Scan::On)
      onScanStopped(react::JSValueObject{
          {"message", args.message.empty() ? std::string("Scanning ended.") : args.message}});
  }
  ScanOff();
}

// A start that failed started nothing, so no Stopped follows it.
void QuorloBle::OnScanStartFailed(uint64_t start) {
  if (start == scanStarts) ScanOff();
}

void QuorloBle::ScanOff() {
  scan = Scan::Off;
  for (auto& waiting : std::exchange(startsAfterStop, {})) startScan(std::move(waiting));
}

void QuorloBle::OnAdvertisement(const pandrel::ble::AdvertisementReceivedEventArgs& args) {
  if (!HasQuorloPrefix(args.localName)) return;
  std::string id = pandrel::ble::IdText(args.bluetoothAddress);
  {
    std::lock_guard lock(mapsMutex);
    addressById[id] = args.bluetoothAddress;
    nameById[id] = args.localName;
  }
  onScanResult(react::JSValueObject{{"id", std::move(id)},
                                    {"name", args.localName},
                                    {"rssi", int64_t{args.rawSignalStrengthInDBm}}});
}

// The write task holds the characteristic it started with and looks at the module again only to
// report a refusal, through its liveness, so it settles from its own write whatever happens to the
// connection or the module meanwhile. A write the link could not carry (Unreachable) is no
// refusal: the lost link is reported as such.
pandrel::support::Task<void> QuorloBle::WriteTask(
    std::shared_ptr<pandrel::ble::GattCharacteristic> characteristic, std::string channel,
    std::string data, GattWriteOption option, react::ReactPromise<bool> result) {
  const std::shared_ptr<pandrel::support::Liveness> liveness = alive;  // `this` may go meanwhile
  if (!characteristic) {
    result.Resolve(false);
    co_return;
  }
  auto value = pandrel::support::Base64Decode(data);
  if (!value) {
    result.Resolve(false);
    co_return;
  }
  bool written = false;
  std::optional<std::string> refusal;
  try {
    const pandrel::ble::GattWriteResult answer =
        co_await characteristic->WriteValueWithResultAsync(std::move(*value), option);
    written = answer.status == GattCommunicationStatus::Success;
    if (!written && answer.status != GattCommunicationStatus::Unreachable)
      refusal = answer.message.empty() ? "The device refused the write." : answer.message;
    if (!written)
      PANDREL_DEBUG(pandrel::support::kLogBle, "write to %s: status %d, %s", channel.c_str(),
                    static_cast<int>(answer.status),
                    pandrel::support::Printable(answer.message).c_str());
  } catch (const pandrel::support::OperationCancelled&) {
    PANDREL_BLE_FAILED("write to %s", channel.c_str());
  } catch (const std::exception& error) {
    PANDREL_BLE_FAILED("write to %s", channel.c_str());
    refusal = error.what();
  }
  if (refusal) {
    pandrel::support::Inside inside(*liveness);
    if (inside)
      onWriteError(react::JSValueObject{{"channel", std::move(channel)}, {"message", *refusal}});
  }
  result.Resolve(written);
}

void QuorloBle::connect(std::string id, react::ReactPromise<bool> result) {
  static_cast<void>(ConnectTask(std::move(id), std::move(result)));
}

// Overlapping connects. Every step of a connect task runs on the module thread: the method is
// called there and the task resumes on that thread's executor after each await. So connect tasks
// and disconnect interleave only at awaits and never touch the members at the same time. A connect
// that begins replacing the connection (DropConnection) supersedes every connect still running: an
// older task stops at its next resumption, resolves false, emits nothing and changes no member
// again; a device it opened but had not stored yet is closed. So the members describe one task's
// connection at a time, and only the newest task reports. disconnect does not stop a running
// connect.
pandrel::support::Task<void> QuorloBle::ConnectTask(std::string id,
                                                    react::ReactPromise<bool> result) {
  Hold hold(alive);  // the method is running, so the module is alive
  try {
    const std::optional<uint64_t> address = AddressOf(id);
    if (!address) {
      result.Resolve(false);
      co_return;
    }
    const uint64_t generation = DropConnection();

    auto opened = co_await hold.Wait(Bluetooth().FromBluetoothAddressAsync(*address));
    if (generation != connectGeneration) CloseQuietly(opened);
    ThrowIfSuperseded(generation);
    if (!opened) {
      result.Resolve(false);
      co_return;
    }
    StoreDevice(opened, id);
    WatchLink(generation);

    auto found = co_await hold.Wait(
        opened->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    ThrowIfSuperseded(generation);
    if (found.status != GattCommunicationStatus::Success) {
      result.Resolve(false);
      co_return;
    }
    services = found.services;
    for (const auto& service : found.services) co_await BindChannels(hold, service, generation);

    result.Resolve(ReportConnection());
  } catch (...) {
    // Platform errors, cancellation, a superseded task, a released module: no event, and
    // nothing more is touched.
    PANDREL_BLE_FAILED("connect %s", pandrel::support::Printable(id).c_str());
    result.Resolve(false);
  }
}

pandrel::ble::BluetoothPlatform& QuorloBle::Bluetooth() const {
  if (!bluetooth) throw pandrel::ble::PlatformError("No Bluetooth platform is available.");
  return *bluetooth;
}

// A scanned id, else the text read as a hexadecimal address.
std::optional<uint64_t> QuorloBle::AddressOf(const std::string& id) {
  {
    std::lock_guard lock(mapsMutex);
    if (auto found = addressById.find(id); found != addressById.end()) return found->second;
  }
  return ParseAddress(id);
}

// Closes and forgets the current device and everything of it (a close error leaves the device
// and its channels in place); the generation it returns is the caller's.
uint64_t QuorloBle::DropConnection() {
  ReleaseHandlersAndServices();
  if (device) device->Close();
  const uint64_t generation = ++connectGeneration;
  device.reset();
  rxtxCharacteristic.reset();
  otaCharacteristic.reset();
  return generation;
}

// The platform keeps a device's link while any of its services is open or a handler attached, so
// all of them go before the device.
void QuorloBle::ReleaseHandlersAndServices() noexcept {
  reported = false;
  for (auto& [characteristic, token] : std::exchange(subscriptions, {})) {
    try {
      characteristic->RemoveValueChangedHandler(token);
    } catch (...) {
      PANDREL_BLE_FAILED("removing a value handler");
    }
  }
  for (auto& service : std::exchange(services, {})) {
    try {
      service->Close();
    } catch (...) {
      PANDREL_BLE_FAILED("closing a service");
    }
  }
  if (device && linkHandler) {
    try {
      device->RemoveConnectionStatusChangedHandler(*linkHandler);
    } catch (...) {
      PANDREL_BLE_FAILED("removing the link handler");
    }
  }
  linkHandler.reset();
}

void QuorloBle::ReleaseConnection() noexcept {
  ReleaseHandlersAndServices();
  CloseQuietly(device);
  device.reset();
  rxtxCharacteristic.reset();
  otaCharacteristic.reset();
}

// A drop is reported only for a connection that was reported connected: while a connect runs, the
// platform's own answers tell how it went.
void QuorloBle::WatchLink(uint64_t generation) {
  linkHandler = device->AddConnectionStatusChangedHandler(
      [liveness = alive, module = this, executor = pandrel::support::Executor::Current(),
       generation](pandrel::ble::BluetoothConnectionStatus status) {
        if (status != pandrel::ble::BluetoothConnectionStatus::Disconnected) return;
        PostInside(executor, liveness, [module, generation] { module->OnLinkDown(generation); });
      });
}

void QuorloBle::OnLinkDown(uint64_t generation) {
  if (generation != connectGeneration || !reported) return;
  ReleaseConnection();
  onLinkLost(react::JSValueObject{{"id", deviceId}});
}

void QuorloBle::ThrowIfSuperseded(uint64_t generation) const {
  if (generation != connectGeneration) throw ConnectSuperseded{};
}

// The opened device, with the id as given and the advertised name when there is one.
void QuorloBle::StoreDevice(const std::shared_ptr<pandrel::ble::BluetoothLEDevice>& opened,
                            const std::string& id) {
  std::optional<std::string> advertisedName;
  {
    std::lock_guard lock(mapsMutex);
    if (auto found = nameById.find(id); found != nameById.end()) advertisedName = found->second;
  }
  std::string name;
  try {
    name = advertisedName ? std::move(*advertisedName) : opened->Name();
  } catch (...) {
    CloseQuietly(opened);
    throw;
  }
  device = opened;
  deviceId = id;
  deviceName = std::move(name);
}

// Every characteristic of `service` with a channel's short code is stored in its member and
// subscribed, in list order; a service whose characteristics cannot be read is passed over.
pandrel::support::Task<void> QuorloBle::BindChannels(
    Hold& hold, std::shared_ptr<pandrel::ble::GattDeviceService> service, uint64_t generation) {
  auto found = co_await hold.Wait(
      service->GetCharacteristicsAsync(pandrel::ble::BluetoothCacheMode::Uncached));
  ThrowIfSuperseded(generation);
  if (found.status != GattCommunicationStatus::Success) co_return;
  for (const auto& characteristic : found.characteristics) {
    const char* channel = nullptr;
    switch (characteristic->GetUuid().ShortCode()) {
      case kRxTxShortCode:
        rxtxCharacteristic = characteristic;
        channel = "rxtx";
        break;
      case kOtaShortCode:
        otaCharacteristic = characteristic;
        channel = "ota";
        break;
      case kBatteryShortCode:
        channel = "battery";
        break;
      default:
        continue;
    }
    // Attached first: the device may notify as soon as the descriptor is written. Whatever the
    // write's status, the handler stays: a device that refused simply sends nothing.
    subscriptions.emplace_back(characteristic,
                               characteristic->AddValueChangedHandler(NotifyHandler(channel)));
    static_cast<void>(
        co_await hold.Wait(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
            pandrel::ble::GattClientCharacteristicConfigurationDescriptorValue::Notify)));
    ThrowIfSuperseded(generation);
  }
}

// Connected is whether rxtx is bound.
bool QuorloBle::ReportConnection() {
  const bool connected = rxtxCharacteristic != nullptr;
  reported = connected;
  onConnectionState(
      react::JSValueObject{{"connected", connected}, {"id", deviceId}, {"name", deviceName}});
  return connected;
}

std::function<void(std::span<const uint8_t>)> QuorloBle::NotifyHandler(std::string channel) {
  return [liveness = alive, module = this,
          channel = std::move(channel)](std::span<const uint8_t> value) {
    pandrel::support::Inside inside(*liveness);
    if (!inside) return;
    module->onNotify(NotifyPayload(channel, value));
  };
}

void QuorloBle::disconnect(react::ReactPromise<void> result) {
  ReleaseConnection();
  onConnectionState(
      react::JSValueObject{{"connected", false}, {"id", deviceId}, {"name", deviceName}});
  result.Resolve();
}

void QuorloBle::setHighPriority(bool, react::ReactPromise<void> result) { result.Resolve(); }

void QuorloBle::writeRxTx(std::string data, bool withResponse, react::ReactPromise<bool> result) {
  static_cast<void>(WriteTask(
      rxtxCharacteristic, "rxtx", std::move(data),
      withResponse ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse,
      std::move(result)));
}

void QuorloBle::writeOta(std::string data, react::ReactPromise<bool> result) {
  static_cast<void>(WriteTask(otaCharacteristic, "ota", std::move(data),
                              GattWriteOption::WriteWithResponse, std::move(result)));
}

}  // namespace QuorloQ5
