// Writes and notifications through the BlueZ platform, and through QuorloBle over it in the test
// host, against the simulated Q5, with ratios against a bare GDBus client using the same mechanisms
// (the floor) and against python3-bleak doing the same on the same sim, all in one run.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ble/bluez/bluez_platform.h"
#include "support/dbus_connection.h"
#include "tests/ble/bluez/sim_fixture.h"
#include "tests/integration/module_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same simulated device in the spellings its users need: a number for the platform, colon text
// for the sim and object paths for direct D-Bus calls. Change them together.
constexpr uint64_t kQ5 = 0xC47C8D6A3A7C;
constexpr const char* kQ5Text = "C4:7C:8D:6A:3A:7C";
constexpr const char* kDevicePath = "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C";
// The bare client addresses the characteristic by this fixed path, while the platform run finds it
// by its UUID 0x1F1F.
constexpr const char* kRxTxPath = "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C/service0010/char0011";
// kSize must be at least 4, because each notification's sequence number is read from its first
// four bytes.
constexpr int kCommands = 20000, kRequests = 3000, kNotifications = 20000, kSize = 20;

// Items per second on each path, so a higher figure is better.
struct Rates {
  double commands = 0, requests = 0, notifications = 0;
};

// Reads the clock at the call, so it has to be called right after the last item: 20000 items in
// 0.5 s give 40000.
double PerSecond(int count, Clock::time_point start) {
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the whole program with status 1, so a run that lost or reordered something never gets as
// far as the result table.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bluez_bench: %s\n", what.c_str());
  std::exit(1);
}

// Little-endian, whatever the machine: bytes 01 02 00 00 give 1 + 2 * 256 = 513. The top byte is
// cast first because as an int its shift by 24 could reach the sign bit. The caller checks that
// four bytes are there.
uint32_t Sequence(const uint8_t* data) {
  return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
}

// The reference: a bare client, nothing of ours, with the platform's own mechanisms at their
// fastest: commands through the socket of AcquireWrite, requests one WriteValue at a time,
// notifications from the socket of AcquireNotify.
class BareClient {
 public:
  // The private context becomes the thread's default before the connection is opened, and stays so
  // until the destructor pops it. Construction and destruction must therefore happen on the same
  // thread.
  explicit BareClient(const std::string& address) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // release() hands the reference to bus_, which the destructor gives back.
    bus_ = pandrel::support::OpenBusConnection(address.c_str(), &error).release();
    if (!bus_) Fail(error->message);
  }
  // Undoes the constructor in reverse: the connection goes first, while its context still exists.
  ~BareClient() {
    g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // One blocking method call to BlueZ, with a limit of 30 s. A floating `params` is consumed, null
  // means no arguments, and the caller must unref the reply. When `fds` is given it receives the
  // descriptors sent along with the reply, also for the caller to unref.
  GVariant* Call(const char* path, const char* interface, const char* method, GVariant* params,
                 GUnixFDList** fds = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.bluez", path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, fds, nullptr, &error);
    if (!reply) Fail(std::string(method) + ": " + error->message);
    return reply;
  }

  // The reply to Connect does not show that the GATT objects are there yet, so ServicesResolved is
  // polled: 500 tries with 10 ms between them, about 5 s plus the time of the calls.
  void Connect() {
    g_variant_unref(Call(kDevicePath, "org.bluez.Device1", "Connect", nullptr));
    for (int i = 0; i < 500; ++i) {
      if (Bool(kDevicePath, "org.bluez.Device1", "ServicesResolved")) return;
      std::this_thread::sleep_for(10ms);
    }
    Fail("bare client: services not resolved");
  }
  // The socket of AcquireWrite or AcquireNotify on rxtx.
  int Acquire(const char* method) {
    GUnixFDList* fds = nullptr;
    // The method takes a dictionary of options, which must be present even when it is empty.
    GVariant* reply = Call(
        kRxTxPath, "org.bluez.GattCharacteristic1", method,
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), &fds);
    // An "h" in a reply is an index into the descriptor list that came with the message, not a
    // descriptor itself.
    gint32 handle;
    guint16 mtu;
    g_variant_get(reply, "(hq)", &handle, &mtu);
    g_variant_unref(reply);
    // The list returns a duplicate, so it can be dropped right away, and the caller must close the
    // returned descriptor.
    const int fd = g_unix_fd_list_get(fds, handle, nullptr);
    g_object_unref(fds);
    return fd;
  }

  // Properties.Get wraps its answer in a variant, so the boolean is unpacked in two steps, and
  // each step leaves a reference to drop.
  bool Bool(const char* path, const char* interface, const char* property) {
    GVariant* v = Call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface, property));
    GVariant* inner;
    g_variant_get(v, "(v)", &inner);
    const bool value = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(v);
    return value;
  }

  void Disconnect() {
    g_variant_unref(Call(kDevicePath, "org.bluez.Device1", "Disconnect", nullptr));
  }

  // Arguments of WriteValue: the bytes, then options whose type "request" asks for a write that
  // the device acknowledges. The bytes are copied, and the floating result is consumed by Call.
  static GVariant* RequestParams(const std::vector<uint8_t>& bytes) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
    return g_variant_new(
        "(@ay@a{sv})",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1),
        g_variant_builder_end(&options));
  }

  // As the platform writes commands where BlueZ offers it: one AcquireWrite, then a packet per
  // command on its socket; the socket is given back afterwards, as WriteValue needs.
  double Commands(int count) {
    const std::vector<uint8_t> bytes(kSize, 0x42);
    // The clock starts before the socket is acquired, so the cost of AcquireWrite is spread over
    // all the commands.
    const auto start = Clock::now();
    const int fd = Acquire("AcquireWrite");
    for (int i = 0; i < count;) {
      // Counts a command only once the socket has taken it. MSG_DONTWAIT makes a full socket
      // report EAGAIN instead of blocking, and MSG_NOSIGNAL turns a closed peer into an error
      // instead of a signal that ends the process.
      if (send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        ++i;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("bare command write failed");
      // The socket is full: sleep until it has room, then try the same command again.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10000);
    }
    // Taken before the socket is given back, so the release does not count.
    const double rate = PerSecond(count, start);
    close(fd);
    // BlueZ notices the closed socket in its own time. Each pass is a full D-Bus round trip, and
    // Requests may only start once the property is false.
    while (Bool(kRxTxPath, "org.bluez.GattCharacteristic1", "WriteAcquired")) {
    }
    return rate;
  }

  // Call blocks until the reply, so exactly one request is in flight and the rate is that of a
  // full round trip.
  double Requests(int count) {
    std::vector<uint8_t> bytes(kSize, 0x42);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      g_variant_unref(
          Call(kRxTxPath, "org.bluez.GattCharacteristic1", "WriteValue", RequestParams(bytes)));
    }
    return PerSecond(count, start);
  }

  double Notifications(pandrel::testing::SimBus& sim, int count) {
    // Acquired outside the measured time, and before the flood, so that the first notification
    // already has a socket to go to.
    const int fd = Acquire("AcquireNotify");
    // Started before Flood, since notifications can arrive while that call is still under way.
    const auto start = Clock::now();
    sim.Flood(kQ5Text, 0x1F1F, static_cast<uint32_t>(count), kSize, 0);
    uint8_t buffer[512];
    for (int received = 0; received < count;) {
      pollfd p{fd, POLLIN, 0};
      // The 10 s limit applies to each wait, not to the whole run, so it ends the program only
      // when the stream dries up.
      if (poll(&p, 1, 10000) <= 0) Fail("bare client: notifications stopped");
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // Covers a failed read as well as a packet too short for a sequence number; neither is
      // counted.
      if (n < 4) continue;
      // The flood numbers its notifications from 0, so the count so far is also the number
      // expected next. A lost one shows up here as a gap.
      if (Sequence(buffer) != static_cast<uint32_t>(received))
        Fail("bare client: notification out of order");
      ++received;
    }
    const double rate = PerSecond(count, start);
    close(fd);
    return rate;
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_;
};

// Commands has to give its socket back before Requests can use WriteValue, and the disconnect at
// the end leaves the device free for the next client.
Rates Bare(pandrel::testing::SimBus& sim) {
  BareClient client(sim.Address());
  client.Connect();
  Rates r;
  r.commands = client.Commands(kCommands);
  r.requests = client.Requests(kRequests);
  r.notifications = client.Notifications(sim, kNotifications);
  client.Disconnect();
  return r;
}

// The same three measurements through the platform's own interface, without the module. Unlike the
// bare client it has all its writes pending at once.
Rates Pandrel(pandrel::testing::SimBus& sim) {
  using pandrel::testing::Await;
  auto platform = pandrel::ble::bluez::CreatePlatform();
  auto device = Await(platform->FromBluetoothAddressAsync(kQ5));
  if (!device) Fail("no device");
  // Stays null when no service has the characteristic, which is checked before any use.
  std::shared_ptr<pandrel::ble::GattCharacteristic> rxtx;
  for (auto& service :
       Await(device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached)).services) {
    for (auto& c :
         Await(service->GetCharacteristicsAsync(pandrel::ble::BluetoothCacheMode::Uncached))
             .characteristics) {
      if (c->GetUuid().ShortCode() == 0x1F1F) rxtx = c;
    }
  }
  if (!rxtx) Fail("no 0x1F1F");
  Rates r;
  const std::vector<uint8_t> bytes(kSize, 0x42);
  // Starts every write before waiting for the first, then requires success from each. The time
  // runs from the first call to the last result; the vector's memory is reserved beforehand,
  // outside it.
  auto writes = [&](int count, pandrel::ble::GattWriteOption option) {
    std::vector<pandrel::support::Async<pandrel::ble::GattWriteResult>> pending;
    pending.reserve(count);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
      pending.push_back(rxtx->WriteValueWithResultAsync(bytes, option));
    for (auto& p : pending) {
      if (Await(p).status != pandrel::ble::GattCommunicationStatus::Success) Fail("write failed");
    }
    return PerSecond(count, start);
  };
  // Only the difference between two readings is used, so the bare client's earlier writes do not
  // matter.
  const auto [writesBefore, bytesBefore, notificationsBefore] = sim.Stats(kQ5Text);
  r.commands = writes(kCommands, pandrel::ble::GattWriteOption::WriteWithoutResponse);
  r.requests = writes(kRequests, pandrel::ble::GattWriteOption::WriteWithResponse);
  // A command is not acknowledged by the device, so its success does not prove arrival; the pause
  // lets the last ones reach the sim. The difference must then be 20000 + 3000 = 23000.
  std::this_thread::sleep_for(100ms);
  if (std::get<0>(sim.Stats(kQ5Text)) - writesBefore != kCommands + kRequests)
    Fail("the sim did not get every write");

  // Guards received and ordered, which the handler changes while this function waits for them.
  std::mutex mutex;
  std::condition_variable done;
  int received = 0;
  bool ordered = true;
  if (Await(rxtx->WriteClientCharacteristicConfigurationDescriptorAsync(
          pandrel::ble::GattClientCharacteristicConfigurationDescriptorValue::Notify)) !=
      pandrel::ble::GattCommunicationStatus::Success) {
    Fail("notify failed");
  }
  // Before the increment, received is the sequence number due next. The handler refers to locals
  // of this function, and it wakes the waiter once, at the last expected notification.
  rxtx->AddValueChangedHandler([&](std::span<const uint8_t> value) {
    std::lock_guard lock(mutex);
    if (value.size() < 4 || Sequence(value.data()) != static_cast<uint32_t>(received))
      ordered = false;
    if (++received == kNotifications) done.notify_all();
  });
  const auto start = Clock::now();
  sim.Flood(kQ5Text, 0x1F1F, kNotifications, kSize, 0);
  // Locked only after Flood has returned, so that the handler could work in the meantime. The
  // predicate also covers the case where everything arrived before the wait began.
  std::unique_lock lock(mutex);
  if (!done.wait_for(lock, 60s, [&] { return received >= kNotifications; }))
    Fail("notifications were lost");
  r.notifications = PerSecond(kNotifications, start);
  if (!ordered) Fail("notifications out of order");
  // Released before Close, so that a handler still waiting for the mutex can finish.
  lock.unlock();
  device->Close();
  return r;
}

// writeRxTx and "onNotify" as JavaScript sees them: module + implementation + sim.
Rates Module(pandrel::testing::SimBus& sim) {
  using namespace react;
  pandrel::integration::ModuleHarness module(pandrel::ble::bluez::Options{});
  if (!module.Connect("C47C8D6A3A7C")) Fail("module: connect failed");
  // The module takes its data as Base64 text; encoding it once keeps that work out of the measured
  // time.
  const std::string data = pandrel::support::Base64Encode(std::vector<uint8_t>(kSize, 0x42));
  // Invokes all calls before waiting for any, as the platform run does. A call must settle within
  // 60 s, resolve rather than reject, and carry true.
  auto writes = [&](int count, bool withResponse) {
    std::vector<react::testing::Call> calls;
    calls.reserve(count);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
      calls.push_back(module.host.Invoke("writeRxTx", JSValueArray{data, withResponse}));
    for (auto& call : calls) {
      auto settled = call->Wait(60s);
      if (!settled || !settled->resolved || !settled->value.AsBoolean())
        Fail("module: a write failed");
    }
    return PerSecond(count, start);
  };
  Rates r;
  r.commands = writes(kCommands, false);
  r.requests = writes(kRequests, true);
  std::this_thread::sleep_for(200ms);  // the echoes of the writes
  // Events recorded so far would otherwise count towards the 20000 awaited below.
  module.host.ClearEvents();
  const auto start = Clock::now();
  sim.Flood(kQ5Text, 0x1F1F, kNotifications, kSize, 0);
  if (!module.host.WaitForEvents("onNotify", kNotifications, 60s))
    Fail("module: notifications were lost");
  r.notifications = PerSecond(kNotifications, start);
  // Decoded and checked after the rate is taken, so the checking costs the module nothing. The
  // exact count also catches surplus notifications, which the wait alone would let pass.
  const auto values = module.Notified("rxtx");
  if (values.size() != static_cast<size_t>(kNotifications))
    Fail("module: more or fewer notifications than sent");
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].size() < 4 || Sequence(values[i].data()) != i)
      Fail("module: notifications out of order");
  }
  module.Null("disconnect");
  return r;
}

// The script gets the same counts and size as arguments and must print its three rates, in the
// order of Rates, on its first line.
Rates Bleak() {
  const std::string command = "/usr/bin/python3 " PANDREL_BLEAK_BENCH " " +
                              std::to_string(kCommands) + " " + std::to_string(kRequests) + " " +
                              std::to_string(kNotifications) + " " + std::to_string(kSize);
  FILE* out = popen(command.c_str(), "r");
  if (!out) Fail("cannot run the bleak benchmark");
  Rates r;
  // Zeroed so that the failure message below is well formed even when nothing was read.
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  // pclose stands first in the condition so that the child is reaped in every case; its status
  // must be 0 as well.
  if (pclose(out) != 0 || !read ||
      std::sscanf(line, "%lf %lf %lf", &r.commands, &r.requests, &r.notifications) != 3) {
    Fail(std::string("the bleak benchmark failed: ") + line);
  }
  return r;
}

}  // namespace

// The four clients take turns on one sim, never at the same time, so none competes with another
// for the device.
int main() {
  pandrel::testing::SimBus sim;
  sim.StartSim("", {"q5.known=true", "q5.battery_interval_ms=100000"});
  const Rates bare = Bare(sim);
  const Rates ours = Pandrel(sim);
  const Rates module = Module(sim);
  const Rates bleak = Bleak();
  std::printf("%-36s %10s %10s %10s %10s %9s %9s %9s\n", "per second", "platform", "module",
              "floor", "bleak", "plat/floor", "mod/floor", "mod/bleak");
  // Ratios divide rates, so above 1 means faster than the reference: a platform at 30000 against a
  // floor of 40000 shows 0.75. The arguments are platform, module, bare and bleak.
  auto row = [](const char* name, double p, double m, double b, double k) {
    std::printf("%-36s %10.0f %10.0f %10.0f %10.0f %9.2f %9.2f %9.2f\n", name, p, m, b, k, p / b,
                m / b, m / k);
  };
  row("writes without response (20 B)", ours.commands, module.commands, bare.commands,
      bleak.commands);
  row("writes with response (20 B)", ours.requests, module.requests, bare.requests, bleak.requests);
  row("notifications, 20000 at full speed", ours.notifications, module.notifications,
      bare.notifications, bleak.notifications);
  std::printf(
      "floor: a bare GDBus client, writes without response on the socket of one AcquireWrite "
      "(acquired within the time), writes with response one WriteValue call at a time, "
      "notifications from the socket of AcquireNotify; bleak: python3-bleak on the same sim\n");
  // True whenever it is printed, since a lost or misplaced notification has already ended the
  // program through Fail.
  std::printf(
      "all %d notifications reached the platform's handler and the module's \"onNotify\" in order, "
      "none lost\n",
      kNotifications);
  return 0;
}
