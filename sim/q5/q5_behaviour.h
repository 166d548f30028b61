// What a simulated Q5 does with the data it is sent, apart from how it is reached: the BlueZ
// peripheral on a real adapter and the private-bus service share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint16_t kQ5ServiceUuid = 0xFFF0;
inline constexpr uint16_t kRxTxUuid = 0x1F1F;
inline constexpr uint16_t kOtaUuid = 0x331F;
inline constexpr uint16_t kBatteryServiceUuid = 0x180F;
inline constexpr uint16_t kBatteryLevelUuid = 0x2A19;

// "0000xxxx-0000-1000-8000-00805f9b34fb" for a 16-bit UUID.
std::string FullUuid(uint16_t shortUuid);
// "QL_Q5-" and the suffix as four upper-case hexadecimal digits.
std::string Q5Name(uint16_t suffix);

class Q5Behaviour {
 public:
  explicit Q5Behaviour(uint8_t batteryLevel = 100) : battery_(batteryLevel) {}

  // The notification that answers a write to the characteristic `code`, if any. 0x1F1F: the
  // written bytes, unchanged. 0x331F: the number of firmware bytes received so far (this write
  // included), four bytes little-endian.
  std::optional<std::vector<uint8_t>> OnWrite(uint16_t code, std::span<const uint8_t> value);
  // Battery level in percent.
  uint8_t BatteryLevel() const { return battery_; }
  // One step of the slow discharge: one percent down, never below 1 (the device would be off).
  // Returns whether the level changed.
  bool Discharge();

 private:
  uint32_t otaBytes_ = 0;
  uint8_t battery_;
};

}  // namespace sim
