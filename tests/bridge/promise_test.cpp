/*
 * Checks that a promise settles exactly once and what it writes when it does. Host supplies the
 * shared writer and counting callbacks, and its Make builds any promise variant on them, so a test
 * can compare the written value with the number of callbacks. Settling may come from Resolve, from
 * Reject or from the last pending copy being destroyed, and the copies share one outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bridge/promise.h"

namespace react {
namespace {

// Records what the host would see of one call.
struct Host {
  std::shared_ptr<JSValueTreeWriter> writer = std::make_shared<JSValueTreeWriter>();
  // Atomic because the callbacks run on whichever thread settles the promise, as in the racing
  // test.
  std::atomic<int> resolves{0}, rejects{0};

  template <class P>
  P Make() {
    // Both callbacks capture this, so the Host must outlive every promise made from it.
    return P(
        writer, [this](const auto&) { ++resolves; }, [this](const auto&) { ++rejects; });
  }
  // The single element of the written array.
  const JSValue& Settled() const { return writer->Result().AsArray().at(0); }
};

JSValue RejectionOf(std::string message) {
  return JSValue{JSValueObject{
      {"code", "EUNSPECIFIED"}, {"message", std::move(message)}, {"userInfo", nullptr}}};
}

// Keeps the order in which names reach the writer.
class NameOrderWriter final : public IJSValueWriter {
 public:
  void WriteNull() override {}
  void WriteBoolean(bool) override {}
  void WriteInt64(int64_t) override {}
  void WriteDouble(double) override {}
  void WriteString(std::string_view) override {}
  void WriteObjectBegin() override {}
  void WritePropertyName(std::string_view name) override { names.emplace_back(name); }
  void WriteObjectEnd() override {}
  void WriteArrayBegin() override {}
  void WriteArrayEnd() override {}
  std::vector<std::string> names;
};

TEST(Promise, VariantsResolveWithTheirValue) {
  Host a, b, c;
  a.Make<ReactPromise<void>>().Resolve();
  b.Make<ReactPromise<bool>>().Resolve(true);
  c.Make<ReactPromise<JSValue>>().Resolve(JSValueObject{{"name", "x"}, {"n", int64_t{1}}});
  EXPECT_EQ(a.Settled(), JSValue{});
  EXPECT_EQ(b.Settled(), JSValue{true});
  EXPECT_EQ(c.Settled(), (JSValue{JSValueObject{{"n", int64_t{1}}, {"name", "x"}}}));
  EXPECT_EQ(a.resolves + b.resolves + c.resolves, 3);
  EXPECT_EQ(a.rejects + b.rejects + c.rejects, 0);
}

// The order is checked with a writer that records names, because comparing JSValue objects ignores
// the order in which keys were listed. The second half expects the invalid UTF-8 byte FF to become
// U+FFFD, encoded as EF BF BD.
TEST(Promise, RejectionHasCodeMessageUserInfoInThatOrder) {
  auto writer = std::make_shared<NameOrderWriter>();
  int rejects = 0;
  ReactPromise<bool> promise(
      writer, [](const auto&) {}, [&](const auto&) { ++rejects; });
  promise.Reject("it failed");
  EXPECT_EQ(rejects, 1);
  EXPECT_EQ(writer->names, (std::vector<std::string>{"code", "message", "userInfo"}));

  Host host;
  host.Make<ReactPromise<void>>().Reject("bad \xFF byte");
  EXPECT_EQ(host.Settled(), RejectionOf("bad \xEF\xBF\xBD byte"));
}

// The first settlement wins whichever copy makes it; later calls on either copy are ignored
// without a callback or a throw.
TEST(Promise, SettlesOnceAcrossCopies) {
  Host host;
  auto first = host.Make<ReactPromise<bool>>();
  auto copy = first;
  copy.Reject("first");
  first.Resolve(true);
  copy.Reject("again");
  EXPECT_EQ(host.rejects, 1);
  EXPECT_EQ(host.resolves, 0);
  EXPECT_EQ(host.Settled(), RejectionOf("first"));
}

TEST(Promise, DroppingTheLastPendingCopyRejects) {
  Host host;
  {
    auto promise = host.Make<ReactPromise<JSValue>>();
    auto copy = promise;
    // Three variables leave scope here, one of them moved from, yet only a single rejection may
    // result.
    auto moved = std::move(copy);
  }
  EXPECT_EQ(host.rejects, 1);
  EXPECT_EQ(host.Settled(), RejectionOf("Promise destroyed."));

  Host settled;
  { settled.Make<ReactPromise<void>>().Resolve(); }
  EXPECT_EQ(settled.rejects, 0);
  EXPECT_EQ(settled.resolves, 1);
}

TEST(Promise, ManyThreadsRaceToSettleExactlyOneWins) {
  for (int round = 0; round < 200; ++round) {
    Host host;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    {
      // The inner scope drops this copy before the threads are released, leaving only the threads'
      // copies. Each thread settles before its copy goes away, so "Promise destroyed." is never an
      // accepted outcome.
      auto promise = host.Make<ReactPromise<bool>>();
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = promise, t, &go] {
          while (!go.load()) std::this_thread::yield();
          if (t % 2)
            copy.Resolve(true);
          else
            copy.Reject("lost");
        });
      }
    }
    // Releases the spinning threads together so their calls overlap; four resolve and four reject.
    go = true;
    // Joining first makes it sound to read the written result without a lock. Either outcome may
    // win, but only one.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(host.resolves + host.rejects, 1);
    const JSValue& value = host.Settled();
    EXPECT_TRUE(value == JSValue{true} || value == RejectionOf("lost"));
  }
}

}  // namespace
}  // namespace react
