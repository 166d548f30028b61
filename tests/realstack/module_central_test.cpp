// QuorloBle + the BlueZ implementation as the central on hci0 against pandrel-sim-peripheral on
// hci1, on the real kernel stack and bluetoothd (run inside the guest by run-in-guest.sh). The
// steps build on each other, so they are one test; each prints PASS, NOTE lines say what the
// real stack did.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "module_harness.h"

extern char** environ;

namespace pandrel::integration {
namespace {

// pandrel-sim-peripheral on hci1: "ready NAME ADDRESS" once it is registered.
class Peripheral {
 public:
  ~Peripheral() { Stop(SIGTERM); }

  void Start() {
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_[0]);
    const char* argv[] = {PANDREL_PERIPHERAL_PATH, "--adapter", "hci1", "--battery-interval-ms", "1500",
                          "--readvertise-on-scan", nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_[1]);
    std::string line;
    for (int waited = 0; waited < 30000 && line.find('\n') == std::string::npos;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char c;
      if (read(pipe_[0], &c, 1) != 1) break;
      line += c;
    }
    close(pipe_[0]);
    std::istringstream words(line);
    std::string ready;
    words >> ready >> name >> address;
    ASSERT_EQ(ready, "ready") << "the peripheral did not start: " << line;
    id.clear();
    for (char c : address) {
      if (c != ':') id += c;
    }
  }
  void Kill() { Stop(SIGKILL); }
  void Stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string name, address, id;

 private:
  pid_t pid_ = -1;
};

uint32_t Count(const Bytes& ack) {
  uint32_t n = 0;
  for (size_t i = ack.size(); i-- > 0;) n = n << 8 | ack[i];
  return n;
}

class RealStack : public ::testing::Test {
 protected:
  static ble::bluez::Options Options() {
    ble::bluez::Options options;
    options.callTimeout = 30s;
    options.servicesResolvedTimeout = 10s;
    return options;
  }

  // This link's first connection fails about one time in four (see README.md): disconnect and
  // try again, up to four times in all.
  void Connect() {
    for (int attempt = 1; attempt <= 4; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      const bool connected = module.Connect(peripheral.id, 90s);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("NOTE connect attempt %d: %s after %.1f s\n", attempt, connected ? "true" : "false", seconds);
      if (connected) return;
      module.Null("disconnect");
      std::this_thread::sleep_for(1s);
    }
    FAIL() << "connect failed four times";
  }

  void ExpectEcho(const Bytes& value, bool withResponse) {
    const size_t before = module.Notified("rxtx").size();
    ASSERT_TRUE(module.WriteRxTx(value, withResponse));
    ASSERT_TRUE(module.WaitForNotified("rxtx", before + 1));
    EXPECT_EQ(module.Notified("rxtx").back(), value);
  }

  Peripheral peripheral;
  ModuleHarness module{Options()};
};

TEST_F(RealStack, Q5ThroughTheModule) {
  ASSERT_NO_FATAL_FAILURE(peripheral.Start());

  module.Null("startScan");
  const auto scanned = [&] {
    for (const auto& p : module.Payloads("onScanResult")) {
      if (p.AsObject().at("id").AsString() == peripheral.id) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !scanned(); ++i) std::this_thread::sleep_for(100ms);
  module.Null("stopScan");
  ASSERT_TRUE(scanned()) << "no onScanResult for " << peripheral.id;
  for (const auto& p : module.Payloads("onScanResult")) {
    const auto& object = p.AsObject();
    EXPECT_EQ(object.at("id").AsString(), peripheral.id);  // nothing else is a Q5
    EXPECT_EQ(object.at("name").AsString(), peripheral.name);
    EXPECT_GE(object.at("rssi").AsInt64(), -127);
    EXPECT_LE(object.at("rssi").AsInt64(), 127);
  }
  std::printf("PASS scan: %s as %s, RSSI %lld, %zu reports\n", peripheral.name.c_str(), peripheral.id.c_str(),
              static_cast<long long>(module.Payloads("onScanResult")[0].AsObject().at("rssi").AsInt64()),
              module.Payloads("onScanResult").size());

  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(module.Payloads("onConnectionState").back(), JSValue(ConnectionState(true, peripheral.id, peripheral.name)));
  std::printf("PASS connect by id: \"rxtx\" bound, onConnectionState connected\n");

  ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x10, 0x20}, true));
  ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x30}, false));
  std::printf("PASS writes with and without response on \"rxtx\", each echoed\n");
  EXPECT_TRUE(module.WriteOta(Bytes(100, 0)));
  EXPECT_TRUE(module.WriteOta(Bytes(50, 0)));
  ASSERT_TRUE(module.WaitForNotified("ota", 2));
  const auto acks = module.Notified("ota");
  EXPECT_EQ(Count(acks[1]) - Count(acks[0]), 50u);
  std::printf("PASS \"ota\" acknowledges firmware data: %u, %u\n", Count(acks[0]), Count(acks[1]));
  ASSERT_TRUE(module.WaitForNotified("battery", 2, 20s));
  const auto levels = module.Notified("battery");
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_EQ(levels[i][0] + 1, levels[i - 1][0]) << "each level once";
  std::printf("PASS \"battery\" notifies a falling level, each once: %d, %d\n", levels[0][0], levels[1][0]);

  {
    // BlueZ refuses a second request while the first is on the link; the implementation holds it.
    const size_t before = module.Notified("rxtx").size();
    auto first = module.WriteRxTxCall({0x41}, true);
    auto second = module.WriteRxTxCall({0x42}, true);
    EXPECT_TRUE(ModuleHarness::BooleanOf("writeRxTx", first));
    EXPECT_TRUE(ModuleHarness::BooleanOf("writeRxTx", second));
    ASSERT_TRUE(module.WaitForNotified("rxtx", before + 2));
    std::this_thread::sleep_for(500ms);
    const auto values = module.Notified("rxtx");
    EXPECT_EQ(std::vector<Bytes>(values.begin() + static_cast<long>(before), values.end()), (std::vector<Bytes>{{0x41}, {0x42}}));
    std::printf("PASS two request writes in a row: both succeeded, echoed once each\n");
  }

  module.Null("disconnect");
  EXPECT_EQ(module.Payloads("onConnectionState").back(), JSValue(ConnectionState(false, peripheral.id, peripheral.name)));
  EXPECT_FALSE(module.WriteRxTx({1}, true));
  std::printf("PASS disconnect\n");

  {
    module.host.ClearEvents();
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::vector<Bytes> sent;
    for (uint8_t i = 0; i < 10; ++i) {
      sent.push_back({0x60, i});
      EXPECT_TRUE(module.WriteRxTx(sent.back(), i % 2 == 0));
    }
    ASSERT_TRUE(module.WaitForNotified("rxtx", sent.size(), 20s));
    std::this_thread::sleep_for(1s);
    auto got = module.Notified("rxtx");
    const bool inOrder = got == sent;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent) << "every value once";
    std::printf("PASS reconnect: every value arrived once%s\n", inOrder ? ", in order" : "");
    if (!inOrder) std::printf("NOTE reconnect: echoes came out of order (EATT bearers)\n");
  }

  {
    std::vector<react::testing::Call> writes;
    for (uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(module.WriteRxTx({0x70, i}, true));
    for (uint8_t i = 5; i < 10; ++i) writes.push_back(module.WriteRxTxCall({0x70, i}, true));
    peripheral.Kill();
    const auto killed = std::chrono::steady_clock::now();
    int failed = 0;
    for (auto& write : writes) failed += ModuleHarness::BooleanOf("writeRxTx", write, 60s) ? 0 : 1;
    for (int i = 0; i < 20 && module.WriteRxTx({0x71}, true); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(module.WriteRxTx({0x71}, true)) << "writes kept succeeding after the peripheral was killed";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("PASS peripheral killed mid-write: every write settled within %.2f s, %d of the %zu in flight false\n",
                seconds, failed, writes.size());

    module.Null("disconnect");
    ASSERT_NO_FATAL_FAILURE(peripheral.Start());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(ExpectEcho({0x77}, true));
    module.Null("disconnect");
    std::printf("PASS restarted peripheral: the next connect works\n");
  }
  std::printf("all real-stack module steps passed\n");
}

}  // namespace
}  // namespace pandrel::integration
