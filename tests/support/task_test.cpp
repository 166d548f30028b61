/*
 * Checks how Task coroutines suspend on Async operations and where they resume, and how
 * ExecutorThread ends. MakeAsync gives an operation and its completer: the coroutine awaits the
 * first, and the test settles the second, sometimes from another thread. A task started on an
 * executor resumes there, and one started without any resumes inline. Detached tasks report
 * through pointers or shared promises, which must outlive them.
 */
#include <gtest/gtest.h>

#include <future>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/task.h"
#include "tests/support/own_thread.h"

namespace pandrel::support {
namespace {

// After each await it notes whether it is back on the executor's thread. The operations are taken
// by value, so they live in the coroutine's frame while it is suspended.
Task<int> AddLater(Async<int> a, Async<int> b, std::thread::id executorThread,
                   std::vector<bool>* onExecutor) {
  const int x = co_await std::move(a);
  onExecutor->push_back(std::this_thread::get_id() == executorThread);
  const int y = co_await std::move(b);
  onExecutor->push_back(std::this_thread::get_id() == executorThread);
  co_return x + y;
}

// Catches everything, because nobody awaits this detached task: an exception that did not reach
// the promise would leave the test waiting for ever.
Task<> Outer(Async<int> a, Async<int> b, std::thread::id executorThread,
             std::vector<bool>* onExecutor, std::promise<int>* result) {
  try {
    const int sum = co_await AddLater(std::move(a), std::move(b), executorThread, onExecutor);
    onExecutor->push_back(std::this_thread::get_id() == executorThread);
    result->set_value(sum);
  } catch (...) {
    result->set_exception(std::current_exception());
  }
}

TEST(Task, ResumesOnTheExecutorItStartedOnWhilePlatformThreadsComplete) {
  ExecutorThread executor("Task test");
  auto [a, completeA] = MakeAsync<int>();
  auto [b, completeB] = MakeAsync<int>();
  std::vector<bool> onExecutor;
  std::promise<int> result;
  // clang 14 cannot capture structured bindings, so the lambda captures copies.
  executor.RunSync([&, a = a, b = b] {
    // Detached: it finishes on its own.
    (void)Outer(a, b, std::this_thread::get_id(), &onExecutor, &result);
  });
  // Joining before the next thread starts fixes the order: a is complete before b.
  std::thread([c = completeA] { c.Complete(2); }).join();
  std::thread([c = completeB] { c.Complete(40); }).join();
  EXPECT_EQ(result.get_future().get(), 42);
  // Outer sets its result before its coroutine has ended. This empty work runs on the same thread
  // after it, so nothing still uses the locals when the test returns.
  executor.RunSync([] {});
  // Two notes from AddLater and one from Outer, after the nested task returned to it.
  EXPECT_EQ(onExecutor, (std::vector<bool>{true, true, true}));
}

// An extra coroutine layer, so the errors below must pass through a nested task before they are
// caught.
Task<int> Await(Async<int> op) { co_return co_await std::move(op); }

Task<> SetWhenDone(Async<int> op, bool* resumed) {
  co_await std::move(op);
  *resumed = true;
}

TEST(Task, AnOperationCompletingAfterItsExecutorIsGoneLeavesTheTaskSuspended) {
  auto [op, complete] = MakeAsync<int>();
  bool resumed = false;
  {
    ExecutorThread executor("Task test");
    // RunSync returns once the task has suspended at its await, so the executor is destroyed with
    // the task still waiting.
    executor.RunSync([&, op = op] {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler suspendedForGood;  // the task's frame is never freed
#endif
      (void)SetWhenDone(op, &resumed);
    });
  }
  // Under the sanitizers this is where a post to the destroyed executor would show.
  complete.Complete(1);
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(Executor::PostIfAlive(nullptr, [] {}));
}

TEST(Task, ErrorsCancellationAndAbandonmentRaiseAtTheAwait) {
  ExecutorThread executor("Task test");
  auto run = [&](auto settle) {
    auto [op, completer] = MakeAsync<int>();
    // Shared, because run returns while the coroutine may not have settled the promise yet.
    auto result = std::make_shared<std::promise<int>>();
    // The coroutine lambda captures nothing and takes parameters, which are copied into its frame.
    // Captures would die with the lambda object while the coroutine is still suspended.
    executor.RunSync([&, op = op] {
      (void)[](Async<int> op, std::shared_ptr<std::promise<int>> result)->Task<> {
        try {
          result->set_value(co_await Await(std::move(op)));
        } catch (...) {
          result->set_exception(std::current_exception());
        }
      }
      (op, result);
    });
    auto future = result->get_future();
    // If settle ignores the completer, none is left once run has returned, and the await must
    // raise instead of waiting for ever.
    settle(std::move(completer));
    return future;
  };
  EXPECT_THROW(run([](auto c) { c.Cancel(); }).get(), OperationCancelled);
  EXPECT_THROW(run([](auto c) { c.Fail(std::make_exception_ptr(std::runtime_error("x"))); }).get(),
               std::runtime_error);
  EXPECT_THROW(run([](auto c) { (void)c; }).get(), std::runtime_error);  // completer dropped
  EXPECT_EQ(run([](auto c) {
              c.Complete(1);
              c.Complete(2);  // the first completion wins
            }).get(),
            1);
}

TEST(Task, RunsEagerlyUpToItsFirstSuspension) {
  bool started = false;
  auto [op, completer] = MakeAsync<>();
  auto task = [](bool* started, Async<> op) -> Task<> {
    *started = true;
    co_await std::move(op);
  }(&started, op);
  EXPECT_TRUE(started);
  EXPECT_FALSE(task.IsDone());
  completer.Complete();  // no executor here: resumes inline
  EXPECT_TRUE(task.IsDone());
}

TEST(Task, AlreadyCompletedOperationsDoNotSuspend) {
  auto task = []() -> Task<int> {
    // The value is there before the await, so the body runs to its end within the call, with no
    // executor or completer involved.
    const int a = co_await Async<int>::FromValue(5);
    co_return a * 2;
  }();
  ASSERT_TRUE(task.IsDone());
}

void PostTo(ExecutorThread& thread, std::function<void()> work) { thread.Post(std::move(work)); }

TEST(ExecutorThread, ReleasedOnItsOwnThreadStopsACheckedBuildNamingItsOwner) {
  pandrel::testing::ReleaseOnItsOwnThread(std::make_unique<ExecutorThread>("TaskTestOwner"), PostTo,
                                          "TaskTestOwner");
}

// Other builds end the thread once the work in hand returns: what was queued behind it is dropped,
// never run against an owner that is gone.
TEST(ExecutorThread, ReleasedOnItsOwnThreadDropsWhatWasQueued) {
  if (pandrel::testing::kThreadChecks) GTEST_SKIP() << "checked builds stop there";
  // Its destructor signals when the queued work is destroyed, whether or not it ran; the flag ran
  // tells which.
  struct Dropped {
    std::promise<void> gone;
    ~Dropped() { gone.set_value(); }
  };
  auto owner = std::make_unique<ExecutorThread>("TaskTestOwner");
  // Holds the first work until the second is queued. Without it, owner could already be null at
  // the second Post.
  std::promise<void> gate;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<Dropped>();
  auto droppedDone = dropped->gone.get_future();
  owner->Post([&owner, opened = gate.get_future().share()] {
    opened.wait();
    owner.reset();
  });
  // Moved, so the queued work holds the only reference. A copy kept by the test would keep Dropped
  // alive, and the wait below would never end.
  owner->Post([ran, dropped = std::move(dropped)] { *ran = true; });
  gate.set_value();
  droppedDone.wait();
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace pandrel::support
