// What a Q5 does, apart from how it is reached (a BlueZ-compatible service on a private bus here;
// a peripheral registered with a real bluetoothd could use the same): its GATT layout, the answers
// to writes and the falling battery level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::q5 {

constexpr uint16_t kService = 0xFFF0;
constexpr uint16_t kRxTx = 0x1F1F;  // echoes every write as a notification
constexpr uint16_t kOta = 0x331F;   // acknowledges firmware data with the bytes received so far
constexpr uint16_t kBatteryService = 0x180F;
constexpr uint16_t kBatteryLevel = 0x2A19;

class Device {
 public:
  explicit Device(uint8_t batteryLevel = 100) : battery_(batteryLevel) {}

  // The notification that answers a write to `code`, if any.
  std::optional<std::vector<uint8_t>> Answer(uint16_t code, std::span<const uint8_t> written) {
    if (code == kRxTx) return std::vector<uint8_t>(written.begin(), written.end());
    if (code != kOta) return std::nullopt;
    otaBytes_ += static_cast<uint32_t>(written.size());
    const uint32_t n = otaBytes_;  // little-endian
    return std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  }

  uint8_t BatteryLevel() const { return battery_; }
  // One step down; after 0 it starts again from 100.
  uint8_t DrainBattery() { return battery_ = battery_ == 0 ? 100 : static_cast<uint8_t>(battery_ - 1); }

 private:
  uint32_t otaBytes_ = 0;
  uint8_t battery_;
};

}  // namespace sim::q5
