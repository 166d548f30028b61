// The debug log through GLib's structured log, as every GLib program writes it.
#include <glib.h>

#include <cstdarg>
#include <string>

#include "support/debug_log.h"

namespace pandrel::support {

bool DebugLogOn(const char* domain) {
  // GLib's default writer answers, so this check and the later write follow the same filter.
  return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain);
}

void DebugLogWrite(const char* domain, const char* file, int line, const char* function,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  gchar* message = g_strdup_vprintf(format, args);
  va_end(args);
  const std::string lineText = std::to_string(line);
  // The fields only borrow their strings, so `message` and `lineText` must live until the log call
  // returns. A length of -1 marks null-terminated text, which is why the line number is formatted
  // first.
  const GLogField fields[] = {
      {"GLIB_DOMAIN", domain, -1},         {"PRIORITY", "7", -1},       {"CODE_FILE", file, -1},
      {"CODE_LINE", lineText.c_str(), -1}, {"CODE_FUNC", function, -1}, {"MESSAGE", message, -1},
  };
  g_log_structured_array(G_LOG_LEVEL_DEBUG, fields, G_N_ELEMENTS(fields));
  g_free(message);
}

}  // namespace pandrel::support
