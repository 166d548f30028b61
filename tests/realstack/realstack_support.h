// For C++ programs run inside the real-stack guest: the peripheral's process, and scanning and
// connecting through QuorloBle the way this link needs it.
#pragma once

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/module_harness.h"

extern char** environ;

namespace pandrel::integration {

// pandrel-sim-peripheral on hci1, re-advertising when a scan starts (the kernel drops a report
// that comes before its discovery is fully started). Ready once it prints "ready NAME ADDRESS".
class PeripheralProcess {
 public:
  ~PeripheralProcess() { Stop(SIGTERM); }

  bool Start(const char* executable, std::vector<std::string> options) {
    std::vector<std::string> args{executable, "--adapter", "hci1", "--readvertise"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, executable, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    for (int waited = 0; spawned == 0 && waited < 30000 && line.find('\n') == std::string::npos;) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char c;
      if (read(out[0], &c, 1) != 1) break;
      line += c;
    }
    close(out[0]);
    std::istringstream words(line);
    std::string ready;
    words >> ready >> name >> address;
    if (ready != "ready") {
      std::fprintf(stderr, "the peripheral did not start: %s\n", line.c_str());
      return false;
    }
    id.clear();
    for (char c : address) {
      if (c != ':') id += c;
    }
    return true;
  }
  void Kill() { Stop(SIGKILL); }
  void Stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string name, address, id;  // id: the address as QuorloBle writes it

 private:
  pid_t pid_ = -1;
};

// Scans until "onScanResult" reports `id` (at most 30 s).
inline bool ScanFor(ModuleHarness& module, const std::string& id) {
  const auto seen = [&] {
    for (const auto& p : module.Payloads("onScanResult")) {
      if (p.AsObject().at("id").AsString() == id) return true;
    }
    return false;
  };
  module.Null("startScan");
  for (int i = 0; i < 300 && !seen(); ++i) std::this_thread::sleep_for(100ms);
  module.Null("stopScan");
  return seen();
}

inline pandrel::ble::bluez::Options RealStackOptions() {
  pandrel::ble::bluez::Options options;
  options.callTimeout = 30s;
  options.servicesResolvedTimeout = 10s;
  return options;
}

// Powers the adapter on or off, as a user switches Bluetooth on or off; bluetoothd answers once the
// controller has.
inline bool SetPowered(const std::string& adapter, bool on) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return false;
  const std::string path = "/org/bluez/" + adapter;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// Powers the adapter off and on, as a user would switch Bluetooth off and on.
inline bool PowerCycle(const std::string& adapter) {
  auto power = [&](bool on) {
    const bool done = SetPowered(adapter, on);
    std::this_thread::sleep_for(1s);
    return done;
  };
  return power(false) && power(true);
}

// This link's first connection fails about one time in four, and now and then a Connect after a
// disconnect is never answered until the central's adapter is powered off and on
// (tests/realstack/README.md): disconnect, power-cycle after an attempt that got no answer, and
// try again, four attempts in all.
inline bool ConnectWithRetries(ModuleHarness& module, const std::string& id) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const bool connected = module.Connect(id, 90s);
    const auto took = std::chrono::steady_clock::now() - start;
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("NOTE connect attempt %d: %s after %.1f s\n", attempt, connected ? "true" : "false",
                seconds);
    if (connected) return true;
    module.Null("disconnect");
    if (took > RealStackOptions().callTimeout * 9 / 10) {
      std::printf("NOTE connect attempt %d got no answer: hci0 powered off and on: %s\n", attempt,
                  PowerCycle("hci0") ? "done" : "failed");
    }
    std::this_thread::sleep_for(1s);
  }
  return false;
}

}  // namespace pandrel::integration
