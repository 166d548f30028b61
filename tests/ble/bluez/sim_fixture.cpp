/*
 * Runs a private D-Bus daemon and, on it, one child process that answers as org.bluez, and drives
 * that child for a test. The constructor starts the daemon, reads its address from its output and
 * publishes it in DBUS_SYSTEM_BUS_ADDRESS. StartSim and StartService then fill the single simPid_
 * slot, ending the process that was there before. Requests go through Call, which opens a
 * connection for each call and turns a failure into std::runtime_error; waits for signals use
 * Watch and TurnUntil on a main context of their own. The destructor ends the children before it
 * deletes their directory.
 */
#include "tests/ble/bluez/sim_fixture.h"
#include "support/dbus_connection.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace pandrel::testing {
namespace {

// Spawns argv with its stdout on a pipe.
pid_t Spawn(const std::vector<std::string>& args, int* out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child, which Reap's waitpid depends on.
  // With a null `out` the child writes to the same stdout as the test.
  if (!g_spawn_async_with_pipes(
          nullptr, argv.data(), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
          nullptr, &pid, nullptr, out, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + args[0] + ": " + message);
  }
  return pid;
}

// The first line on `fd`, waiting at most `ms`.
std::string ReadLine(int fd, int ms) {
  std::string line;
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (g_get_monotonic_time() < deadline) {
    // Polling in slices of 50 ms brings the loop back to the deadline check while the child is
    // silent.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    // One byte per read, so nothing after the newline is consumed. At end of file or at the
    // deadline the caller gets whatever came so far, possibly nothing, and has to judge it.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Whether the child `pid` has ended within `ms` (it is not reaped).
bool EndsWithin(pid_t pid, int ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  // A pidfd turns readable when its process ends. The process stays unreaped, so its pid cannot
  // pass to another process before Reap calls waitpid.
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, ms) > 0;
  close(fd);
  return ended;
}

// Sends `signal`, follows with SIGKILL if the child still runs after 2000 ms, then collects it.
// The pid is reset to -1 through the reference, so a second call on the same slot does nothing.
void Reap(pid_t& pid, int signal) {
  // An empty slot must stop here: kill() takes 0 or a negative pid as a process group or as every
  // process it may signal.
  if (pid <= 0) return;
  kill(pid, signal);
  if (!EndsWithin(pid, 2000)) kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Turns `context` until `done` or the deadline; signals subscribed on it wake it up.
bool TurnUntil(GMainContext* context, const std::function<bool()>& done, gint64 deadlineUs) {
  // The condition is tested before the time, so a signal dispatched in the last turn still counts.
  // It is a loop because one turn may dispatch something that does not satisfy `done`.
  while (!done()) {
    const gint64 left = deadlineUs - g_get_monotonic_time();
    if (left <= 0) return false;
    // The iteration below blocks, and this timer ends it at the deadline if no signal does. Adding
    // 1 rounds up: 400 us left gives 1 ms, where a plain division would give 0 and make the loop
    // spin.
    GSource* timer = g_timeout_source_new(static_cast<guint>(left / 1000 + 1));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

// A connection of its own on a context of its own, for waiting on signals.
struct Watch {
  explicit Watch(const std::string& address) : context(g_main_context_new()) {
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing, so this comes first and subscriptions have to be made while the Watch lives.
    // Push and pop must pair up on one thread.
    g_main_context_push_thread_default(context);
    // Null when the bus cannot be reached; users of Watch check it before subscribing.
    connection = pandrel::support::OpenBusConnection(address.c_str(), nullptr).release();
  }
  ~Watch() {
    if (connection) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  GMainContext* context;
  GDBusConnection* connection;
};

// The GVariant text of a property, "" when it has none.
std::string ReadProperty(GDBusConnection* connection, const std::string& path,
                         const char* interface, const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, nullptr);
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // FALSE leaves out type annotations, so an int16 reads "-58" and not "int16 -58". Strings keep
  // their GVariant quotes, which an expected value has to include.
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

}  // namespace

SimBus::SimBus() {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
  // literal.
  char templ[] = "/tmp/pandrel-simbus.XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  int out = -1;
  // --nofork keeps busPid_ the daemon itself rather than a parent that exits at once, and
  // --print-address=1 puts the address on the pipe that ReadLine waits on.
  busPid_ = Spawn({"dbus-daemon", std::string("--config-file=") + PANDREL_BUS_CONF,
                   "--address=unix:dir=" + dir_, "--nofork", "--print-address=1"},
                  &out);
  address_ = ReadLine(out, 10000);
  close(out);
  if (address_.empty()) throw std::runtime_error("the private bus did not start");
  // Process-wide and replacing an earlier value. Children spawned later inherit it, which is how a
  // StartService process that is given no address can find this bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

SimBus::~SimBus() {
  Reap(simPid_, SIGTERM);
  Reap(busPid_, SIGTERM);
  std::string command = "rm -rf '" + dir_ + "'";
  if (std::system(command.c_str()) != 0) {
  }
}

void SimBus::StartSim(const std::string& scenario, const std::vector<std::string>& sets) {
  // The old process goes first, since the new one needs the name org.bluez that it holds.
  Reap(simPid_, SIGTERM);
  std::vector<std::string> args{PANDREL_SIM_PATH, "--bus", address_};
  if (!scenario.empty()) {
    const std::string file = dir_ + "/scenario.ini";
    g_file_set_contents(file.c_str(), scenario.c_str(), -1, nullptr);
    args.push_back("--scenario");
    args.push_back(file);
  }
  // Each entry gets its own flag: {"a=1", "b=2"} becomes --set a=1 --set b=2.
  for (auto& s : sets) {
    args.push_back("--set");
    args.push_back(s);
  }
  int out = -1;
  simPid_ = Spawn(args, &out);
  const std::string line = ReadLine(out, 10000);
  close(out);
  // A timeout, an early exit and any other output all end here. simPid_ is already set, so the
  // next Reap still collects the child.
  if (line != "ready") throw std::runtime_error("the sim did not start");
}

void SimBus::StartService(const std::vector<std::string>& argv) {
  Reap(simPid_, SIGTERM);
  Watch watch(address_);
  if (!watch.connection) throw std::runtime_error("no bus");
  bool owned = false;
  // Watching begins before the spawn and shows readiness from the bus itself, so the service need
  // not print anything. The callback runs only while TurnUntil turns the Watch's context on this
  // thread, so `owned` needs no lock.
  const guint id = g_bus_watch_name_on_connection(
      watch.connection, "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer owned) {
        *static_cast<bool*>(owned) = true;
      },
      nullptr, &owned, nullptr);
  simPid_ = Spawn(argv, nullptr);
  const bool took = TurnUntil(
      watch.context, [&] { return owned; }, g_get_monotonic_time() + 10 * G_USEC_PER_SEC);
  // Ends the watch before `owned`, which its callback writes to, goes out of scope.
  g_bus_unwatch_name(id);
  if (!took) throw std::runtime_error("the service did not take org.bluez");
}

void SimBus::CallBluez(const char* path, const char* interface, const char* method, void* params) {
  Call(path, interface, method, params, nullptr, nullptr);
}

void SimBus::KillSim() { Reap(simPid_, SIGKILL); }
void SimBus::StopSim() { Reap(simPid_, SIGTERM); }
// The sim ends while its bus is still up. Only the constructor starts a daemon, so a sim cannot be
// started on this fixture afterwards.
void SimBus::StopBus() {
  Reap(simPid_, SIGTERM);
  Reap(busPid_, SIGTERM);
}

// Makes one synchronous call on a fresh connection, with a limit of 10 s. A floating `params` is
// consumed by the call. A null `replyType` accepts any reply, otherwise a reply of another type is
// an error. With a non-null `reply` the caller receives the GVariant and must unref it.
void SimBus::Call(const char* path, const char* interface, const char* method, void* params,
                  const char* replyType, void** reply) {
  GError* error = nullptr;
  GDBusConnection* connection =
      pandrel::support::OpenBusConnection(address_.c_str(), &error).release();
  if (!connection) throw std::runtime_error(error->message);
  GVariant* result = g_dbus_connection_call_sync(connection, "org.bluez", path, interface, method,
                                                 static_cast<GVariant*>(params),
                                                 replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(connection);
  if (!result) throw std::runtime_error(error->message);
  if (reply) {
    *reply = result;
  } else {
    g_variant_unref(result);
  }
}

void SimBus::Flood(const std::string& device, uint16_t code, uint32_t count, uint32_t size,
                   uint32_t rate) {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "Flood",
       g_variant_new("(squuu)", device.c_str(), code, count, size, rate), "()", nullptr);
}

void SimBus::DropLink(const std::string& device) {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "DropLink", g_variant_new("(s)", device.c_str()),
       "()", nullptr);
}

// The sim answers only when the count is reached, so this blocks, but Call's limit turns a wait of
// more than 10 s into a std::runtime_error.
void SimBus::WaitHeld(uint32_t count) {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "WaitHeld", g_variant_new("(u)", count), "()",
       nullptr);
}

void SimBus::EmitMalformed() {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "EmitMalformed", nullptr, "()", nullptr);
}

void SimBus::PowerCycle() {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "PowerCycle", nullptr, "()", nullptr);
}

void SimBus::ReplugAdapter(const std::string& name, uint32_t awayMs) {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "ReplugAdapter",
       g_variant_new("(su)", name.c_str(), awayMs), "()", nullptr);
}

// A missing property, a missing object and an unreachable bus all give the same result, because
// every std::runtime_error from Call is caught.
std::string SimBus::Property(const std::string& path, const char* interface, const char* property) {
  void* reply = nullptr;
  try {
    Call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", interface, property), "(v)", &reply);
  } catch (const std::runtime_error&) {
    return "";
  }
  GVariant* value = nullptr;
  g_variant_get(static_cast<GVariant*>(reply), "(v)", &value);
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(static_cast<GVariant*>(reply));
  return result;
}

// Reads the property, and reads it again after each PropertiesChanged for this path and interface,
// until it matches or the deadline passes. The first read comes before any waiting, as a value
// that already matches may send no signal. `expected` is compared as GVariant text.
bool SimBus::WaitForProperty(const std::string& path, const char* interface, const char* property,
                             const std::string& expected, std::chrono::milliseconds timeout) {
  Watch watch(address_);
  if (!watch.connection) return false;
  bool changed = false;
  // Subscribed before the first read, on the same connection, so no change falls in between.
  const guint id = g_dbus_connection_signal_subscribe(
      watch.connection, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      path.c_str(), interface, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer changed) { *static_cast<bool*>(changed) = true; },
      &changed, nullptr);
  const gint64 deadline = g_get_monotonic_time() +
                          std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  bool matched = false;
  for (;;) {
    // Cleared so that TurnUntil waits for another signal. One that arrives during the read stays
    // queued on the context and leads to one more read, so the change is not missed.
    changed = false;
    matched = ReadProperty(watch.connection, path, interface, property) == expected;
    if (matched || !TurnUntil(
                       watch.context, [&] { return changed; }, deadline))
      break;
  }
  g_dbus_connection_signal_unsubscribe(watch.connection, id);
  return matched;
}

void SimBus::SetPowered(const std::string& adapter, bool powered) {
  Call(adapter.c_str(), "org.freedesktop.DBus.Properties", "Set",
       g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(powered)),
       "()", nullptr);
}

std::tuple<uint64_t, uint64_t, uint64_t> SimBus::Stats(const std::string& device) {
  void* reply = nullptr;
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "Stats", g_variant_new("(s)", device.c_str()),
       "(ttt)", &reply);
  // The "t" format writes 64 bits through each pointer, so these must be guint64.
  guint64 writes, bytes, notifications;
  g_variant_get(static_cast<GVariant*>(reply), "(ttt)", &writes, &bytes, &notifications);
  g_variant_unref(static_cast<GVariant*>(reply));
  return {writes, bytes, notifications};
}

}  // namespace pandrel::testing
