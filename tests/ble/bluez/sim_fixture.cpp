#include "tests/ble/bluez/sim_fixture.h"
#include "support/dbus_connection.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pandrel::testing {
namespace {

// Spawns argv with its stdout on a pipe.
pid_t Spawn(const std::vector<std::string>& args, int* out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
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
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void Reap(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

}  // namespace

SimBus::SimBus() {
  char templ[] = "/tmp/pandrel-simbus.XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  int out = -1;
  busPid_ = Spawn({"dbus-daemon", std::string("--config-file=") + PANDREL_BUS_CONF,
                   "--address=unix:dir=" + dir_, "--nofork", "--print-address=1"},
                  &out);
  address_ = ReadLine(out, 10000);
  close(out);
  if (address_.empty()) throw std::runtime_error("the private bus did not start");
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
  Reap(simPid_, SIGTERM);
  std::vector<std::string> args{PANDREL_SIM_PATH, "--bus", address_};
  if (!scenario.empty()) {
    const std::string file = dir_ + "/scenario.ini";
    g_file_set_contents(file.c_str(), scenario.c_str(), -1, nullptr);
    args.push_back("--scenario");
    args.push_back(file);
  }
  for (auto& s : sets) {
    args.push_back("--set");
    args.push_back(s);
  }
  int out = -1;
  simPid_ = Spawn(args, &out);
  const std::string line = ReadLine(out, 10000);
  close(out);
  if (line != "ready") throw std::runtime_error("the sim did not start");
}

void SimBus::StartService(const std::vector<std::string>& argv) {
  Reap(simPid_, SIGTERM);
  simPid_ = Spawn(argv, nullptr);
  for (int i = 0; i < 200; ++i) {
    GDBusConnection* connection =
        pandrel::support::OpenBusConnection(address_.c_str(), nullptr).release();
    if (!connection) break;
    GVariant* has = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(connection);
    gboolean owned = FALSE;
    if (has) {
      g_variant_get(has, "(b)", &owned);
      g_variant_unref(has);
    }
    if (owned) return;
    usleep(50000);
  }
  throw std::runtime_error("the service did not take org.bluez");
}

void SimBus::CallBluez(const char* path, const char* interface, const char* method, void* params) {
  Call(path, interface, method, params, nullptr, nullptr);
}

void SimBus::KillSim() { Reap(simPid_, SIGKILL); }
void SimBus::StopSim() { Reap(simPid_, SIGTERM); }
void SimBus::StopBus() {
  Reap(simPid_, SIGTERM);
  Reap(busPid_, SIGTERM);
}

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

void SimBus::EmitMalformed() {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "EmitMalformed", nullptr, "()", nullptr);
}

void SimBus::ReplugAdapter(const std::string& name, uint32_t awayMs) {
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "ReplugAdapter",
       g_variant_new("(su)", name.c_str(), awayMs), "()", nullptr);
}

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

void SimBus::SetPowered(const std::string& adapter, bool powered) {
  Call(adapter.c_str(), "org.freedesktop.DBus.Properties", "Set",
       g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(powered)),
       "()", nullptr);
}

std::tuple<uint64_t, uint64_t, uint64_t> SimBus::Stats(const std::string& device) {
  void* reply = nullptr;
  Call("/org/pandrel/Sim", "org.pandrel.Sim1", "Stats", g_variant_new("(s)", device.c_str()),
       "(ttt)", &reply);
  guint64 writes, bytes, notifications;
  g_variant_get(static_cast<GVariant*>(reply), "(ttt)", &writes, &bytes, &notifications);
  g_variant_unref(static_cast<GVariant*>(reply));
  return {writes, bytes, notifications};
}

}  // namespace pandrel::testing
