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

struct AdvertisementReceivedEventArgs {
  std::string localName;  // UTF-8, empty when the advertisement carries none
  uint64_t bluetoothAddress = 0;
  int16_t rawSignalStrengthInDBm = 0;
};

class BluetoothLEAdvertisementWatcher {
 public:
  virtual ~BluetoothLEAdvertisementWatcher() = default;
  virtual void SetScanningMode(BluetoothLEScanningMode mode) = 0;
  // Called on a platform thread once per advertisement or scan response while the watcher runs;
  // stays attached for the watcher's life.
  virtual void AddReceivedHandler(
      std::function<void(const AdvertisementReceivedEventArgs&)> handler) = 0;
  // Requested at once; completes once scanning runs, or with the platform error (a request that
  // cannot be made at all throws).
  virtual pandrel::support::Async<void> Start() = 0;
  // Requested at once; never fails.
  virtual void Stop() = 0;
};

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  virtual Uuid GetUuid() const = 0;
  // Asks the device to notify (or indicate); completes with the write's status.
  virtual pandrel::support::Async<GattCommunicationStatus>
  WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) = 0;
  // Called on a platform thread once per notified value, in order; never detached. An exception
  // thrown by the handler drops that one value.
  virtual void AddValueChangedHandler(
      std::function<void(std::span<const uint8_t> value)> handler) = 0;
  // Requested at once, in call order; completes with the write's status.
  virtual pandrel::support::Async<GattCommunicationStatus> WriteValueWithOptionAsync(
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
  virtual pandrel::support::Async<GattDeviceServicesResult> GetGattServicesAsync(
      BluetoothCacheMode mode) = 0;
  // Closes the device object and ends its link.
  virtual void Close() = 0;
};

class BluetoothPlatform {
 public:
  virtual ~BluetoothPlatform() = default;
  // A stopped watcher with no filters.
  virtual std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() = 0;
  // Completes with the device, or with null when the system has no device of that address.
  virtual pandrel::support::Async<std::shared_ptr<BluetoothLEDevice>> FromBluetoothAddressAsync(
      uint64_t address) = 0;
};

// The process's Bluetooth platform, installed at start-up (or by a test).
void InstallPlatform(std::shared_ptr<BluetoothPlatform> platform);
// Throws PlatformError when none is installed.
std::shared_ptr<BluetoothPlatform> CurrentPlatform();

}  // namespace pandrel::ble
