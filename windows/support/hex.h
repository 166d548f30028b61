// Hexadecimal digits, as addresses, UUIDs and typed bytes write them.
#pragma once

namespace pandrel::support {

// The digit's value, or -1 when `c` is no hexadecimal digit (either case).
constexpr int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pandrel::support
