// The Bluetooth LE platform as QuorloBle relies on it: an advertisement watcher, devices by
// address, GATT services and characteristics, notifications and writes. BlueZ implements it on
// Linux; tests use an in-process fake. Operations that fail throw PlatformError (or complete their
// Async with it); a cancelled Async raises pandrel::support::OperationCancelled at the await.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/task.h"

namespace pandrel::ble {

// what() is the platform's error text.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class GattCommunicationStatus : int {
  Success = 0,
  Unreachable = 1,
  ProtocolError = 2,
  AccessDenied = 3
};
enum class GattWriteOption : int { WriteWithResponse = 0, WriteWithoutResponse = 1 };
enum class BluetoothCacheMode : int { Cached = 0, Uncached = 1 };
enum class GattClientCharacteristicConfigurationDescriptorValue : int {
  None = 0,
  Notify = 1,
  Indicate = 2
};
enum class BluetoothLEScanningMode : int { Passive = 0, Active = 1 };
enum class BluetoothConnectionStatus : int { Disconnected = 0, Connected = 1 };
enum class BluetoothError : int { Success = 0, RadioNotAvailable = 1, OtherError = 4 };

// Names one attached handler, for its removal.
using EventToken = uint64_t;

struct GattWriteResult {
  GattCommunicationStatus status = GattCommunicationStatus::Success;
  // Empty on success; else the platform's own text for the failure (an ATT error names its code).
  std::string message;
};

// A 128-bit UUID in its canonical field layout.
struct Uuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // "0000fff0-0000-1000-8000-00805f9b34fb" (either case); nullopt for anything else.
  static std::optional<Uuid> Parse(std::string_view canonical);
  // A 16-bit UUID on the Bluetooth base UUID.
  static Uuid FromShort(uint16_t shortCode);
  // Lower case canonical text.
  std::string ToString() const;
  // Hexadecimal digits 5 to 8 of the canonical text: the low 16 bits of data1.
  uint16_t ShortCode() const noexcept { return static_cast<uint16_t>(data1 & 0xFFFF); }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// An address as the module's ids and the fake's records write it: upper-case hexadecimal, at least
// 12 digits, no separators.
std::string IdText(uint64_t address);

struct AdvertisementReceivedEventArgs {
  std::string localName;  // UTF-8, empty when the advertisement carries none
  uint64_t bluetoothAddress = 0;
  int16_t rawSignalStrengthInDBm = 0;
};

struct AdvertisementWatcherStoppedEventArgs {
  BluetoothError error = BluetoothError::Success;  // Success: stopped by Stop()
  std::string message;                             // the platform's text for the error
};

class BluetoothLEAdvertisementWatcher {
 public:
  virtual ~BluetoothLEAdvertisementWatcher() = default;
  virtual void SetScanningMode(BluetoothLEScanningMode mode) = 0;
  // Called on a platform thread once per advertisement or scan response while the watcher runs;
  // stays attached for the watcher's life.
  virtual void AddReceivedHandler(
      std::function<void(const AdvertisementReceivedEventArgs&)> handler) = 0;
  // Called on a platform thread once each time a started watcher stops: after Stop() (Success),
  // or by itself with an error (the radio off, the adapter gone). A start that fails raises none.
  virtual void AddStoppedHandler(
      std::function<void(const AdvertisementWatcherStoppedEventArgs&)> handler) = 0;
  // Requested at once; completes once scanning runs, or with the platform error (a request that
  // cannot be made at all throws). WinRT (and the fake) refuse a start between Stop() and its
  // Stopped; BlueZ takes it.
  virtual pandrel::support::Async<void> Start() = 0;
  // Requested at once; stopping completes later, with Stopped. On a stopped watcher it does
  // nothing.
  virtual void Stop() = 0;
};

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  virtual Uuid GetUuid() const = 0;
  // Asks the device to notify (or indicate); completes with the write's status. Values the device
  // sends as soon as the descriptor is written reach only handlers attached before.
  virtual pandrel::support::Async<GattCommunicationStatus>
  WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) = 0;
  // Called on a platform thread once per notified value, in order, until removed. An exception
  // thrown by the handler drops that one value. An attached handler holds the device's link.
  virtual EventToken AddValueChangedHandler(
      std::function<void(std::span<const uint8_t> value)> handler) = 0;
  virtual void RemoveValueChangedHandler(EventToken token) = 0;
  // Requested at once, in call order; completes with the write's outcome.
  virtual pandrel::support::Async<GattWriteResult> WriteValueWithResultAsync(
      std::vector<uint8_t> value, GattWriteOption option) = 0;
};

struct GattCharacteristicsResult {
  GattCommunicationStatus status = GattCommunicationStatus::Success;
  std::vector<std::shared_ptr<GattCharacteristic>> characteristics;
};

class GattDeviceService {
 public:
  virtual ~GattDeviceService() = default;
  virtual pandrel::support::Async<GattCharacteristicsResult> GetCharacteristicsAsync(
      BluetoothCacheMode mode) = 0;
  // An open service holds the device's link; closed, its characteristics refuse requests.
  virtual void Close() = 0;
};

struct GattDeviceServicesResult {
  GattCommunicationStatus status = GattCommunicationStatus::Success;
  std::vector<std::shared_ptr<GattDeviceService>> services;
};

class BluetoothLEDevice {
 public:
  virtual ~BluetoothLEDevice() = default;
  // The system's name for the device, UTF-8.
  virtual std::string Name() const = 0;
  // Connects when the link is down (over BlueZ this is where the connect happens), then lists the
  // services.
  virtual pandrel::support::Async<GattDeviceServicesResult> GetGattServicesAsync(
      BluetoothCacheMode mode) = 0;
  // Called on a platform thread each time the link goes up or down, until removed. A drop is
  // reported whoever caused it; an attached handler holds the link.
  virtual EventToken AddConnectionStatusChangedHandler(
      std::function<void(BluetoothConnectionStatus status)> handler) = 0;
  virtual void RemoveConnectionStatusChangedHandler(EventToken token) = 0;
  // Closes the device object. The link ends only once every service found through it is closed and
  // every handler of it removed as well (and no one else holds the device): close them first.
  virtual void Close() = 0;
};

class BluetoothPlatform {
 public:
  virtual ~BluetoothPlatform() = default;
  // A stopped watcher with no filters.
  virtual std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() = 0;
  // Completes with the device, or with null when the system has no device of that address (also
  // when the radio is off, or no watcher has seen the address recently).
  virtual pandrel::support::Async<std::shared_ptr<BluetoothLEDevice>> FromBluetoothAddressAsync(
      uint64_t address) = 0;
};

}  // namespace pandrel::ble
