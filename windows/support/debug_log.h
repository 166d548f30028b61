// The debug log: off unless G_MESSAGES_DEBUG names one of the domains below (space- or
// comma-separated) or is "all", as for any GLib program. Records go through GLib's structured log
// (to the journal when stderr is connected to it, else to stderr) with the file, line and function
// they come from; nothing goes to a file. PANDREL_DEBUG checks first, so an off domain costs one
// look at the environment and formats nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/compiler.h"

namespace pandrel::support {

inline constexpr char kLogBluez[] = "Pandrel-BlueZ";  // D-Bus calls to BlueZ, discovery, links
inline constexpr char kLogBle[] =
    "Pandrel-Ble";  // QuorloBle's failures the caller sees only as false
inline constexpr char kLogHost[] = "Pandrel-Host";  // the page's console and errors, crashes, loads
inline constexpr char kLogPlatform[] = "Pandrel-Platform";  // choosers, wallpaper conversions

bool DebugLogOn(const char* domain);
PANDREL_PRINTF_FORMAT(5, 6)
void DebugLogWrite(const char* domain, const char* file, int line, const char* function,
                   const char* format, ...);

// Milliseconds since `start`, for the times the log gives.
inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Text that a peer or the page decides, made fit for the log (or a terminal): well-formed UTF-8 on
// one line, every control character but tab written as \xNN (C1 controls as \uNNNN), and so are
// U+2028, U+2029 and the bidirectional overrides and isolates; cut to `limit` bytes with "...".
std::string Printable(std::string_view text, size_t limit = 200);

}  // namespace pandrel::support

#define PANDREL_DEBUG(domain, ...)                                                          \
  do {                                                                                      \
    if (::pandrel::support::DebugLogOn(domain))                                             \
      ::pandrel::support::DebugLogWrite(domain, __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (false)
