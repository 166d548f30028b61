#include "ble/quorlo_ble.h"

#include <cinttypes>
#include <cstdio>

#include "support/base64.h"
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

void CloseQuietly(const std::shared_ptr<pandrel::ble::BluetoothLEDevice>& device) noexcept {
  if (!device) return;
  try {
    device->Close();
  } catch (...) {
  }
}

// The write task holds the characteristic it started with and never looks at the module again,
// so it settles from its own write whatever happens to the connection or the module meanwhile.
pandrel::support::Task<void> WriteTask(
    std::shared_ptr<pandrel::ble::GattCharacteristic> characteristic, std::string data,
    GattWriteOption option, react::ReactPromise<bool> result) {
  try {
    if (!characteristic) {
      result.Resolve(false);
      co_return;
    }
    auto value = pandrel::support::Base64Decode(data);
    if (!value) {
      result.Resolve(false);
      co_return;
    }
    const auto status =
        co_await characteristic->WriteValueWithOptionAsync(std::move(*value), option);
    result.Resolve(status == GattCommunicationStatus::Success);
  } catch (...) {
    result.Resolve(false);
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

// The platform answers a start later (BlueZ can take many seconds); the module thread does not wait
// for it. Touches no member, so it needs no hold on the module.
pandrel::support::Task<void> StartScanTask(pandrel::support::Async<void> started,
                                           react::ReactPromise<void> result) {
  try {
    co_await std::move(started);
    result.Resolve();
  } catch (const std::exception& error) {
    result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
  }
}

struct ModuleReleased {};
struct ConnectSuperseded {};

}  // namespace

// A connect task's presence in the module: held while the task works on the module's members, let
// go while it waits for the platform, so the module's destruction never waits on a suspended task.
// Taking it back throws ModuleReleased once the module is gone.
class QuorloBle::Hold {
 public:
  explicit Hold(std::shared_ptr<pandrel::ble::Liveness> liveness)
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
  std::shared_ptr<pandrel::ble::Liveness> liveness_;
  bool held_;
};

std::string QuorloBle::IdText(uint64_t address) {
  char text[17];
  std::snprintf(text, sizeof text, "%012" PRIX64, address);
  return text;
}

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

void QuorloBle::startScan(react::ReactPromise<void> result) {
  try {
    if (!watcher) {
      watcher = pandrel::ble::CurrentPlatform()->CreateAdvertisementWatcher();
      watcher->SetScanningMode(pandrel::ble::BluetoothLEScanningMode::Active);
      watcher->AddReceivedHandler([liveness = alive, module = this](
                                      const pandrel::ble::AdvertisementReceivedEventArgs& args) {
        pandrel::ble::Inside inside(*liveness);
        if (!inside) return;
        try {
          module->OnAdvertisement(args);
        } catch (...) {
          // This one advertisement is abandoned; scanning goes on.
        }
      });
    }
    auto started = watcher->Start();
    static_cast<void>(StartScanTask(std::move(started), std::move(result)));
  } catch (const std::exception& error) {
    result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
  }
}

void QuorloBle::stopScan(react::ReactPromise<void> result) {
  if (watcher) {
    try {
      watcher->Stop();
    } catch (...) {
    }
  }
  result.Resolve();
}

void QuorloBle::OnAdvertisement(const pandrel::ble::AdvertisementReceivedEventArgs& args) {
  if (!HasQuorloPrefix(args.localName)) return;
  std::string id = IdText(args.bluetoothAddress);
  {
    std::lock_guard lock(mapsMutex);
    addressById[id] = args.bluetoothAddress;
    nameById[id] = args.localName;
  }
  onScanResult(react::JSValueObject{{"id", std::move(id)},
                                    {"name", args.localName},
                                    {"rssi", int64_t{args.rawSignalStrengthInDBm}}});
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

    auto opened =
        co_await hold.Wait(pandrel::ble::CurrentPlatform()->FromBluetoothAddressAsync(*address));
    if (generation != connectGeneration) CloseQuietly(opened);
    ThrowIfSuperseded(generation);
    if (!opened) {
      result.Resolve(false);
      co_return;
    }
    StoreDevice(opened, id);

    auto services = co_await hold.Wait(
        opened->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    ThrowIfSuperseded(generation);
    if (services.status != GattCommunicationStatus::Success) {
      result.Resolve(false);
      co_return;
    }
    for (const auto& service : services.services) co_await BindChannels(hold, service, generation);

    result.Resolve(ReportConnection());
  } catch (...) {
    // Platform errors, cancellation, a superseded task, a released module: no event, and
    // nothing more is touched.
    result.Resolve(false);
  }
}

// A scanned id, else the text read as a hexadecimal address.
std::optional<uint64_t> QuorloBle::AddressOf(const std::string& id) {
  {
    std::lock_guard lock(mapsMutex);
    if (auto found = addressById.find(id); found != addressById.end()) return found->second;
  }
  return ParseAddress(id);
}

// Closes and forgets the current device and its rxtx and ota characteristics (a close error
// leaves them in place); the generation it returns is the caller's.
uint64_t QuorloBle::DropConnection() {
  if (device) device->Close();
  const uint64_t generation = ++connectGeneration;
  device.reset();
  rxtxCharacteristic.reset();
  otaCharacteristic.reset();
  return generation;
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
        batteryCharacteristic = characteristic;
        channel = "battery";
        break;
      default:
        continue;
    }
    co_await hold.Wait(SubscribeChannel(characteristic, channel));
    ThrowIfSuperseded(generation);
  }
}

// Connected is whether rxtx is bound.
bool QuorloBle::ReportConnection() {
  const bool connected = rxtxCharacteristic != nullptr;
  onConnectionState(
      react::JSValueObject{{"connected", connected}, {"id", deviceId}, {"name", deviceName}});
  return connected;
}

pandrel::support::Task<void> QuorloBle::SubscribeChannel(
    std::shared_ptr<pandrel::ble::GattCharacteristic> characteristic, std::string channel) {
  // Taken before the first suspension: afterwards the task does not touch the module.
  std::shared_ptr<pandrel::ble::Liveness> liveness = alive;
  QuorloBle* module = this;
  // Whatever the status, the handler is attached: a device that refused simply sends nothing.
  static_cast<void>(co_await characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(
      pandrel::ble::GattClientCharacteristicConfigurationDescriptorValue::Notify));
  characteristic->AddValueChangedHandler(
      [liveness = std::move(liveness), module,
       channel = std::move(channel)](std::span<const uint8_t> value) {
        pandrel::ble::Inside inside(*liveness);
        if (!inside) return;
        module->onNotify(NotifyPayload(channel, value));
      });
}

void QuorloBle::disconnect(react::ReactPromise<void> result) {
  CloseQuietly(device);
  device.reset();
  rxtxCharacteristic.reset();
  otaCharacteristic.reset();
  onConnectionState(
      react::JSValueObject{{"connected", false}, {"id", deviceId}, {"name", deviceName}});
  result.Resolve();
}

void QuorloBle::setHighPriority(bool, react::ReactPromise<void> result) { result.Resolve(); }

void QuorloBle::writeRxTx(std::string data, bool withResponse, react::ReactPromise<bool> result) {
  static_cast<void>(WriteTask(
      rxtxCharacteristic, std::move(data),
      withResponse ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse,
      std::move(result)));
}

void QuorloBle::writeOta(std::string data, react::ReactPromise<bool> result) {
  static_cast<void>(WriteTask(otaCharacteristic, std::move(data),
                              GattWriteOption::WriteWithResponse, std::move(result)));
}

}  // namespace QuorloQ5
