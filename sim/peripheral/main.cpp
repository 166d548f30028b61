// pandrel-sim-peripheral: the simulated Q5 as a real LE peripheral through BlueZ on one adapter.
// Prints "ready NAME ADDRESS" once its GATT application and advertisement are registered and runs
// until SIGINT or SIGTERM.
#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/peripheral/bluez_peripheral.h"

namespace {

// Turns the command line into PeripheralOptions, connects to the system bus and keeps one
// BluezPeripheral going on a GLib main loop. The callback given to Start shares the loop and the
// exit status with main: a failure text sets status 1 and quits, an empty text leaves the loop
// running. The exit code is 2 for bad arguments and 1 when the bus or the registration fails.
constexpr const char* kUsage =
    "usage: pandrel-sim-peripheral [--adapter hciN] [--name-suffix XXXX] [--battery-interval-ms "
    "N]\n"
    "                              [--flood COUNT] [--flood-size BYTES] [--readvertise]\n";

// The whole text must be one number: "12x" fails because end stops at the x, and "" because end
// never moves. strtoul would accept "-1" and wrap it to a huge value, hence the test of the first
// character.
bool ParseNumber(const char* text, unsigned long max, int base, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && out <= max && text[0] != '-';
}

bool ParseOptions(int argc, char** argv, pandrel::sim::PeripheralOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--readvertise") {
      options.readvertise = true;
      continue;
    }
    // From here on an option needs a value, so one that comes last is refused.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    unsigned long number = 0;
    if (option == "--adapter") {
      options.adapter = value;
    } else if (option == "--name-suffix" && std::strlen(value) == 4 &&
               ParseNumber(value, 0xFFFF, 16, number)) {
      options.nameSuffix = static_cast<uint16_t>(number);
    } else if (option == "--battery-interval-ms" && ParseNumber(value, 86400000, 10, number)) {
      options.batteryIntervalMs = static_cast<unsigned>(number);
    } else if (option == "--flood" && ParseNumber(value, 10000000, 10, number)) {
      options.floodCount = static_cast<unsigned>(number);
    } else if (option == "--flood-size" && ParseNumber(value, 512, 10, number) && number >= 4) {
      options.floodSize = static_cast<unsigned>(number);
    } else {
      // An unknown option and a value that fails its check both end here: "--flood-size 3" parses
      // but is below 4.
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pandrel::sim::PeripheralOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "pandrel-sim-peripheral: no system bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    // The inner scope destroys the peripheral before the loop and the bus are unreferenced below.
    pandrel::sim::BluezPeripheral peripheral(bus, options);
    peripheral.Start([&](const std::string& failure) {
      if (!failure.empty()) {
        std::fprintf(stderr, "pandrel-sim-peripheral: %s\n", failure.c_str());
        status = 1;
        g_main_loop_quit(loop);
        return;
      }
      std::printf("ready %s %s\n", peripheral.Name().c_str(), peripheral.AdapterAddress().c_str());
      std::fflush(stdout);
    });
    auto quit = [](void* data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      // Keeping the source installed leaves its id valid for g_source_remove after the loop.
      return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, quit, loop);
    guint interrupt = g_unix_signal_add(SIGINT, quit, loop);
    // If Start reported a failure before returning, its quit came before the loop ran and would
    // have no effect, so the status is checked first.
    if (status == 0) g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(interrupt);
    peripheral.Stop();
  }
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return status;
}
