// QuorloBle under platform threads: handlers racing methods, overlapping connects, and values that
// arrive while or after the host releases the module. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/ble/ble_fixture.h"

namespace QuorloQ5::testing {
namespace {

using Strings = std::vector<std::string>;

constexpr int kThreads = 4;

// Runs `body(thread index)` on kThreads threads at once and joins them.
template <class Body>
void OnThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

using RaceTest = BleFixture;

TEST_F(RaceTest, AdvertisementsRaceConnect) {
  constexpr int kDevices = 8;
  for (uint64_t d = 0; d < kDevices; ++d)
    fake->SetDevice(Q5(0xA00000000000 + d, "system", std::to_string(d)));
  Resolved("startScan");
  std::atomic<bool> done{false};
  std::thread connects([&] {
    for (int round = 0; round < 40; ++round) {
      const uint64_t address = 0xA00000000000 + round % kDevices;
      // Alternately an id that is being scanned right now and one given as text.
      const std::string id =
          round % 2 ? pandrel::ble::IdText(address) : "0x" + pandrel::ble::IdText(address);
      EXPECT_TRUE(Connect(id)) << id;
    }
    done = true;
  });
  OnThreads([&](int t) {
    for (int i = 0; !done; ++i) {
      const uint64_t address = 0xA00000000000 + (i + t) % (2 * kDevices);
      Advertise("QL_Q5 " + std::to_string(i), address, static_cast<int16_t>(-i % 100));
    }
  });
  connects.join();
  // Each report is a whole name that some advertisement carried for that id.
  for (const auto& payload : Payloads("onConnectionState")) {
    const std::string& name = payload.AsObject().at("name").AsString();
    EXPECT_TRUE(name == "system" || name.rfind("QL_Q5 ", 0) == 0) << name;
  }
}

TEST_F(RaceTest, NotificationFloodRacesDisconnectAndReconnect) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  const char* channels[] = {"rxtx", "ota", "battery", "rxtx"};
  std::atomic<bool> done{false};
  std::atomic<size_t> reached{0};
  std::thread calls([&] {
    for (int round = 0; round < 30; ++round) {
      Resolved("disconnect");
      EXPECT_TRUE(Connect(kQ5Id));
    }
    done = true;
  });
  OnThreads([&](int t) {
    for (uint32_t i = 0; !done; ++i) {
      const std::string value = std::to_string(t) + ":" + std::to_string(i);
      reached += fake->Notify(kQ5, channels[t], Bytes(value));
    }
  });
  calls.join();
  // Every value a handler received became exactly one event, in each thread's order.
  EXPECT_EQ(host.EventsNamed("onNotify").size(), reached.load());
  std::vector<long> last(kThreads, -1);
  for (const auto& payload : Payloads("onNotify")) {
    const auto bytes = pandrel::support::Base64Decode(payload.AsObject().at("base64").AsString());
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    const int t = text[0] - '0';
    const long i = std::stol(text.substr(2));
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

TEST_F(RaceTest, NothingArrivesOnceTheModuleIsReleased) {
  fake->SetDevice(Q5());
  Resolved("startScan");
  Advertise("QL_Q5");
  ASSERT_TRUE(Connect(kQ5Id));
  std::atomic<bool> released{false};
  std::atomic<size_t> eventsAtRelease{0};
  std::thread release([&] {
    host.WaitForEvents("onNotify", 100, std::chrono::seconds(30));  // in the middle of the flood
    host.Release();
    eventsAtRelease = host.Events().size();
    released = true;
  });
  OnThreads([&](int t) {
    // Keep flooding well past the release: the handlers stay attached to the platform.
    for (int after = 0; after < 2000; after += released ? 1 : 0) {
      if (t % 2) {
        fake->Notify(kQ5, t == 1 ? "rxtx" : "battery", Bytes("flood"));
      } else {
        Advertise("QL_Q5 flood");
      }
    }
  });
  release.join();
  EXPECT_GT(eventsAtRelease.load(), 3u);
  EXPECT_EQ(host.Events().size(), eventsAtRelease.load());
}

TEST_F(RaceTest, TasksResumingAfterReleaseLeaveTheModuleAlone) {
  fake->SetDevice(Q5());
  ASSERT_TRUE(Connect(kQ5Id));
  fake->HoldCompletions();
  auto write = host.Invoke("writeRxTx", JSValueArray{"AQ==", true});
  auto connect = host.Invoke("connect", JSValueArray{kQ5Id});
  ASSERT_TRUE(fake->WaitForCount("open", 2));
  host.Release();
  host.ClearEvents();
  fake->ReleaseCompletions();
  EXPECT_EQ(write->Wait()->value, JSValue(true));  // a write does not need the module
  EXPECT_EQ(connect->Wait()->value, JSValue(false));
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(fake->Count("services"), 1u);  // the connect went no further
}

using OverlapTest = BleFixture;

constexpr uint64_t kFirst = 0x0000000000F1, kSecond = 0x0000000000F2;

TEST_F(OverlapTest, ALaterConnectSupersedesOneStillOpening) {
  fake->SetDevice(Q5(kFirst, "First", "first-"));
  fake->SetDevice(Q5(kSecond, "Second", "second-"));
  fake->HoldCompletions();
  auto first = host.Invoke("connect", JSValueArray{"F1"});
  auto second = host.Invoke("connect", JSValueArray{"F2"});
  ASSERT_TRUE(fake->WaitForCount("open", 2));
  fake->ReleaseCompletions();
  EXPECT_EQ(first->Wait()->value, JSValue(false));
  EXPECT_EQ(second->Wait()->value, JSValue(true));
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, "F2", "Second")}));
  EXPECT_EQ(fake->Count("close 0000000000F1"), 1u);  // the device the first opened is not left open
  EXPECT_EQ(fake->Count("services 0000000000F1"), 0u);
  fake->ClearLog();
  EXPECT_TRUE(WriteRxTx("x"));
  EXPECT_EQ(fake->Log(), (Strings{"write second-rxtx WithoutResponse eA=="}));
}

TEST_F(OverlapTest, ALaterConnectSupersedesOneDiscovering) {
  fake->SetDevice(Q5(kFirst, "First", "first-"));
  fake->SetDevice(Q5(kSecond, "Second", "second-"));
  fake->HoldCompletions();
  auto first = host.Invoke("connect", JSValueArray{"F1"});
  ASSERT_TRUE(fake->WaitForCount("open", 1));
  fake->ReleaseCompletions(false, /*keepHolding=*/true);
  ASSERT_TRUE(fake->WaitForCount("services 0000000000F1", 1));
  auto second = host.Invoke("connect", JSValueArray{"F2"});
  ASSERT_TRUE(fake->WaitForCount("open 0000000000F2", 1));
  EXPECT_EQ(fake->Count("close 0000000000F1"), 1u);  // closed by the second's step 2
  fake->ReleaseCompletions();
  EXPECT_EQ(first->Wait()->value, JSValue(false));
  EXPECT_EQ(second->Wait()->value, JSValue(true));
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(true, "F2", "Second")}));
  EXPECT_EQ(fake->Count("characteristics 0000000000F1"), 0u);
  host.ClearEvents();
  Resolved("disconnect");
  EXPECT_EQ(Payloads("onConnectionState"),
            (std::vector<JSValue>{ConnectionState(false, "F2", "Second")}));
}

TEST_F(OverlapTest, ManyConnectsAtOnceEndWithTheLast) {
  fake->SetDevice(Q5(kFirst, "First", "first-"));
  fake->SetDevice(Q5(kSecond, "Second", "second-"));
  std::vector<react::testing::Call> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(host.Invoke("connect", JSValueArray{i % 2 ? "F2" : "F1"}));
  for (const auto& call : calls) ASSERT_TRUE(call->Wait());
  EXPECT_EQ(calls.back()->Wait()->value, JSValue(true));
  EXPECT_EQ(Payloads("onConnectionState").back(), JSValue(ConnectionState(true, "F2", "Second")));
  fake->ClearLog();
  EXPECT_TRUE(WriteRxTx("x"));
  EXPECT_EQ(fake->Log(), (Strings{"write second-rxtx WithoutResponse eA=="}));
}

// The fault behind a ConnectTask abort: the fake's last reference went inside a completion, on a
// completion thread the fake owned, which then had to join itself. Its completion threads now
// outlive every fake, as a system's do.
TEST(FakeBluetoothThreads, TheLastReferenceMayGoInsideACompletion) {
  using pandrel::ble::fake::FakeBluetooth;
  constexpr uint64_t kAddress = 0xA1;
  auto fake = std::make_shared<FakeBluetooth>();
  fake->SetDevice({.address = kAddress, .name = "A"});
  std::promise<void> mainLetGo;
  auto completed = std::make_shared<std::promise<void>>();
  auto completedDone = completed->get_future();
  fake->HoldCompletions();
  {
    // The lookup's result (a device) holds the fake's state too; it goes with the completion.
    auto lookup = fake->FromBluetoothAddressAsync(kAddress);
    lookup.OnDone([keep = fake, letGo = mainLetGo.get_future().share(), completed] {
      letGo.wait();
      completed->set_value();
    });
  }
  fake->ReleaseCompletions();
  fake.reset();
  mainLetGo.set_value();
  completedDone.wait();
  // A barrier: a new fake's first completion runs on the same thread, after all of the above.
  auto next = std::make_shared<FakeBluetooth>();
  next->SetDevice({.address = kAddress, .name = "B"});
  std::promise<void> barrier;
  next->FromBluetoothAddressAsync(kAddress).OnDone([&] { barrier.set_value(); });
  EXPECT_EQ(barrier.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace QuorloQ5::testing
