#include "support/debug_log.h"

#include <cstdio>
#include <string>

#include "support/utf8.h"

namespace pandrel::support {
namespace {

// Characters that would let logged text pass for something else: controls (a newline starts a
// forged record, ESC and the C1 controls drive a terminal), the line and paragraph separators, and
// the bidirectional overrides and isolates, which reorder what follows them on the line.
bool Disguises(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point that starts at `bytes[i]` of well-formed UTF-8, and its length.
char32_t DecodeAt(std::string_view bytes, size_t i, size_t& length) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k)
    c = c << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string Printable(std::string_view text, size_t limit) {
  const std::string valid = SanitizeUtf8(text.substr(0, limit + 4));
  const std::string_view kept = CutAtCharacter(valid, limit);
  std::string out;
  for (size_t i = 0, length = 1; i < kept.size(); i += length) {
    const char32_t c = DecodeAt(kept, i, length);
    if (Disguises(c)) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, c < 0x80 ? "\\x%02X" : "\\u%04X",
                    static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(kept.substr(i, length));
    }
  }
  if (kept.size() < valid.size() || text.size() > limit + 4) out += "...";
  return out;
}

}  // namespace pandrel::support
