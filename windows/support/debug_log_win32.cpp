// The debug log where there is no GLib: the same switch (G_MESSAGES_DEBUG naming the domain, or
// "all"), one line a record on stderr.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/debug_log.h"

namespace pandrel::support {

bool DebugLogOn(const char* domain) {
  const char* wanted = std::getenv("G_MESSAGES_DEBUG");
  if (!wanted) return false;
  const std::string_view list(wanted), name(domain);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    if (item == "all" || item == name) return true;
    start = end + 1;
  }
  return false;
}

void DebugLogWrite(const char* domain, const char* file, int line, const char* function,
                   const char* format, ...) {
  std::fprintf(stderr, "%s-DEBUG: %s:%d %s: ", domain, file, line, function);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

}  // namespace pandrel::support
