#include "q5_behaviour.h"

#include <cstdio>

namespace sim {

std::string FullUuid(uint16_t shortUuid) {
  char text[37];
  std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", shortUuid);
  return text;
}

std::string Q5Name(uint16_t suffix) {
  char text[11];
  std::snprintf(text, sizeof text, "QL_Q5-%04X", suffix);
  return text;
}

std::optional<std::vector<uint8_t>> Q5Behaviour::OnWrite(uint16_t code, std::span<const uint8_t> value) {
  if (code == kRxTxUuid) return std::vector<uint8_t>(value.begin(), value.end());
  if (code != kOtaUuid) return std::nullopt;
  otaBytes_ += static_cast<uint32_t>(value.size());
  return std::vector<uint8_t>{static_cast<uint8_t>(otaBytes_), static_cast<uint8_t>(otaBytes_ >> 8),
                              static_cast<uint8_t>(otaBytes_ >> 16), static_cast<uint8_t>(otaBytes_ >> 24)};
}

bool Q5Behaviour::Discharge() {
  if (battery_ <= 1) return false;
  --battery_;
  return true;
}

}  // namespace sim
