#include "support/debug_log.h"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/utf8.h"

namespace pandrel::support {

bool DebugLogOn(const char* domain) {
  return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain);
}

void DebugLogWrite(const char* domain, const char* file, int line, const char* function,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  gchar* message = g_strdup_vprintf(format, args);
  va_end(args);
  const std::string lineText = std::to_string(line);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", domain, -1},         {"PRIORITY", "7", -1},       {"CODE_FILE", file, -1},
      {"CODE_LINE", lineText.c_str(), -1}, {"CODE_FUNC", function, -1}, {"MESSAGE", message, -1},
  };
  g_log_structured_array(G_LOG_LEVEL_DEBUG, fields, G_N_ELEMENTS(fields));
  g_free(message);
}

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
