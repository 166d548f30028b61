/*
 * Checks, repairs and cuts UTF-8 text. The check and the repair walk the bytes through one shared
 * step, which either measures a valid sequence or says how many bytes to replace, so both agree on
 * what is ill-formed. The cut does no validation and looks only at continuation bits.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace pandrel::support {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `subpart` set to the length of the
// maximal ill-formed subpart to replace.
size_t SequenceLength(std::string_view s, size_t i, size_t& subpart) noexcept {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  subpart = 1;
  if (b0 < 0x80) return 1;
  size_t length;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // The narrowed second byte rules out overlongs after E0 and F0, surrogates after ED and values
    // above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // E2 82 41 fails at k = 2 with subpart 2, so the repair replaces two bytes and reads 41
    // afresh.
    subpart = k + 1;
  }
  return length;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view bytes) noexcept {
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    size_t subpart;
    const size_t length = SequenceLength(bytes, i, subpart);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view bytes) {
  if (IsWellFormedUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t subpart;
    const size_t length = SequenceLength(bytes, i, subpart);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += subpart;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view CutAtCharacter(std::string_view text, size_t limit) noexcept {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped; a continuation byte there means a split character. C3 A9
  // with limit 1 backs up to 0.
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pandrel::support
