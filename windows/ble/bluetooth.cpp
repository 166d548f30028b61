/*
 * Converts UUIDs between canonical text and their fields, and writes addresses as hexadecimal
 * text.
 */
#include "ble/bluetooth.h"

#include <cinttypes>
#include <cstdio>

#include "support/hex.h"

namespace pandrel::ble {
std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: with 36 characters and dashes at the four fixed places, the
    // last pair starts at 34. The other 32 digits fill the 16 bytes exactly.
    const int hi = support::HexDigit(text[i]), lo = support::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Uuid uuid;
  // The text has the most significant byte first: 0000fff0 gives 0x0000FFF0.
  uuid.data1 =
      uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  uuid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  uuid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) uuid.data4[i] = bytes[8 + i];
  return uuid;
}

Uuid Uuid::FromShort(uint16_t shortCode) {
  // 0x2A19 becomes 00002a19-0000-1000-8000-00805f9b34fb.
  return Uuid{shortCode, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
}

std::string IdText(uint64_t address) {
  // Twelve digits is only the minimum width; a 64-bit value can need 16, plus the terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%012" PRIX64, address);
  return text;
}

std::string Uuid::ToString() const {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2,
                data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                data4[7]);
  return text;
}

}  // namespace pandrel::ble
