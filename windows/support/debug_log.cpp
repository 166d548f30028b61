#include "support/debug_log.h"

#include <cstdio>
#include <string>

#include "support/utf8.h"

namespace pandrel::support {

std::string Printable(std::string_view text, size_t limit) {
  const std::string valid = SanitizeUtf8(text.substr(0, limit + 4));
  std::string out;
  size_t end = valid.size() > limit ? limit : valid.size();
  while (end > 0 && end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80)
    --end;
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < valid.size() || text.size() > limit + 4) out += "...";
  return out;
}

}  // namespace pandrel::support
