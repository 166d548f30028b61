// The debug log where there is no GLib: the same switch (G_MESSAGES_DEBUG naming the domain, or
// "all"), one line a record on standard output, where GLib writes its debug messages too.
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include <windows.h>

#include "support/debug_log.h"

namespace pandrel::support {

bool DebugLogOn(const char* domain) {
  // The process's own environment, as the rest of the program reads it (the C runtime's copy does
  // not see later changes).
  char wanted[256];
  const DWORD length = GetEnvironmentVariableA("G_MESSAGES_DEBUG", wanted, sizeof wanted);
  if (length == 0 || length >= sizeof wanted) return false;
  const std::string_view list(wanted, length), name(domain);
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
  std::fprintf(stdout, "%s-DEBUG: %s:%d %s: ", domain, file, line, function);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

}  // namespace pandrel::support
