// pandrel-sim: a simulated Q5 (and its neighbours) behind a BlueZ-compatible org.bluez service on
// the bus it is given. Scenarios come from a key file (--scenario) and --set GROUP.KEY=VALUE;
// --print-default shows the built-in one with every key.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/simulator.h"
#include "support/dbus_connection.h"

// Returns 2 for bad options, a bad scenario or no bus address, 1 when the bus cannot be reached or
// the name cannot be owned, and 0 after --print-default or a stop by signal.
int main(int argc, char** argv) {
  gchar* busAddressText = nullptr;
  gchar* scenarioFileText = nullptr;
  gchar** setsText = nullptr;
  gboolean printDefault = FALSE;
  GOptionEntry entries[] = {{"bus", 0, 0, G_OPTION_ARG_STRING, &busAddressText,
                             "Bus address (default: DBUS_SYSTEM_BUS_ADDRESS)", "ADDRESS"},
                            {"scenario", 0, 0, G_OPTION_ARG_FILENAME, &scenarioFileText,
                             "Scenario key file (replaces the default)", "FILE"},
                            {"set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &setsText,
                             "Set one scenario key", "GROUP.KEY=VALUE"},
                            {"print-default", 0, 0, G_OPTION_ARG_NONE, &printDefault,
                             "Print the default scenario", nullptr},
                            {}};
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> options(
      g_option_context_new("- simulated Q5 behind a BlueZ-compatible service"),
      &g_option_context_free);
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  GError* rawError = nullptr;
  const bool parsed = g_option_context_parse(options.get(), &argc, &argv, &rawError);
  // The option parser fills raw pointers. They are wrapped right after parsing, before the first
  // return, so that each exit frees them.
  pandrel::support::Chars busAddress{busAddressText}, scenarioFile{scenarioFileText};
  pandrel::support::Strv sets{setsText};
  pandrel::support::Error error{rawError};
  if (!parsed) {
    std::fprintf(stderr, "pandrel-sim: %s\n", error->message);
    return 2;
  }
  if (printDefault) {
    std::fputs(pandrel::sim::kDefaultScenario, stdout);
    return 0;
  }
  pandrel::support::KeyFile scenario{g_key_file_new()};
  const bool loaded =
      scenarioFile ? g_key_file_load_from_file(scenario.get(), scenarioFile.get(), G_KEY_FILE_NONE,
                                               &rawError)
                   : g_key_file_load_from_data(scenario.get(), pandrel::sim::kDefaultScenario, -1,
                                               G_KEY_FILE_NONE, &rawError);
  // Takes over the error, if there is one. rawError can be used again for the next call because
  // each failure returns, which leaves it null here as GLib requires.
  error.reset(rawError);
  if (!loaded) {
    std::fprintf(stderr, "pandrel-sim: scenario: %s\n", error->message);
    return 2;
  }
  // The list is null when no --set was given. Settings are applied after the scenario is loaded,
  // so they override it, and the last one for a key wins.
  for (gchar** s = sets.get(); s && *s; ++s) {
    const char* equals = std::strchr(*s, '=');
    // The dot is searched only before the equals sign, so a value may contain dots: "a.b=1.5" sets
    // key "b" in group "a" to "1.5".
    const char* dot =
        equals ? static_cast<const char*>(std::memchr(*s, '.', static_cast<size_t>(equals - *s)))
               : nullptr;
    if (!dot) {
      std::fprintf(stderr, "pandrel-sim: --set wants GROUP.KEY=VALUE, not %s\n", *s);
      return 2;
    }
    std::string group(*s, static_cast<size_t>(dot - *s)),
        key(dot + 1, static_cast<size_t>(equals - dot - 1));
    g_key_file_set_string(scenario.get(), group.c_str(), key.c_str(), equals + 1);
  }

  const char* address = busAddress ? busAddress.get() : g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "pandrel-sim: give --bus or DBUS_SYSTEM_BUS_ADDRESS\n");
    return 2;
  }
  pandrel::support::Object<GDBusConnection> connection =
      pandrel::support::OpenBusConnection(address, &rawError);
  error.reset(rawError);
  if (!connection) {
    std::fprintf(stderr, "pandrel-sim: cannot reach %s: %s\n", address, error->message);
    return 1;
  }
  // When the bus goes away, GDBus ends the process, so no simulator outlives its bus.
  g_dbus_connection_set_exit_on_close(connection.get(), TRUE);

  pandrel::sim::Simulator simulator(connection.get(), scenario.get());
  // The static socket callbacks reach the simulator through one shared instance, so it is set
  // before the main loop can run them.
  pandrel::sim::Simulator::SetInstance(&simulator);
  // The objects are exported before the name is requested, so a client that sees org.bluez appear
  // finds them in place.
  simulator.Export();

  pandrel::support::Loop loop{g_main_loop_new(nullptr, FALSE)};
  pandrel::support::Variant reply = pandrel::support::Own(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.bluez", 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &rawError));
  error.reset(rawError);
  // Stays 0 when the call itself fails. If another process owns the name, the call succeeds with a
  // different result and there is no error text to print.
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "pandrel-sim: cannot own org.bluez%s%s\n", error ? ": " : "",
                 error ? error->message : "");
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a parent process that waits for "ready"
  // would not see it.
  std::fflush(stdout);
  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  // GLib runs these handlers from the main loop and not in signal context, so they may call GLib
  // functions.
  g_unix_signal_add(SIGTERM, quit, loop.get());
  g_unix_signal_add(SIGINT, quit, loop.get());
  g_main_loop_run(loop.get());
  return 0;
}
