#include "support/task.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace pandrel::support {
namespace {
thread_local Executor* t_current = nullptr;

// The executors that can still take work. Never freed: executors may outlive static destruction.
std::mutex g_liveMutex;
auto* const g_live = new std::unordered_set<const Executor*>;
}  // namespace

Executor::Executor() {
  std::lock_guard lock(g_liveMutex);
  g_live->insert(this);
}

Executor::~Executor() { Retire(); }

void Executor::Retire() noexcept {
  std::lock_guard lock(g_liveMutex);
  g_live->erase(this);
}

bool Executor::PostIfAlive(Executor* executor, std::function<void()> work) {
  // Posted under the lock, so a retiring executor waits until this post is done with it.
  std::lock_guard lock(g_liveMutex);
  if (!g_live->contains(executor)) return false;
  executor->Post(std::move(work));
  return true;
}

Executor* Executor::Current() noexcept { return t_current; }

ScopedCurrentExecutor::ScopedCurrentExecutor(Executor* executor) noexcept : previous_(t_current) {
  t_current = executor;
}
ScopedCurrentExecutor::~ScopedCurrentExecutor() { t_current = previous_; }

void ReleasedOnOwnThread(const char* owner) {
  std::fprintf(stderr, "pandrel: %s was released on its own thread, which cannot join itself\n",
               owner);
  std::abort();
}

ExecutorThread::ExecutorThread(const char* owner, std::chrono::microseconds spinBeforeSleep)
    : owner_(owner),
      queue_(std::make_shared<Queue>()),
      thread_(&ExecutorThread::Run, this, queue_, spinBeforeSleep) {}

ExecutorThread::~ExecutorThread() {
  Retire();
  const bool onOwnThread = IsCurrent();
#if !defined(NDEBUG) || defined(PANDREL_THREAD_CHECKS)
  if (onOwnThread) ReleasedOnOwnThread(owner_);
#endif
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->abandoned = onOwnThread;
  }
  queue_->wake.notify_one();
  if (onOwnThread) {
    thread_.detach();  // nobody else can join it; it ends once the work in hand returns
  } else {
    thread_.join();
  }
}

void ExecutorThread::Post(std::function<void()> work) {
  // Notified under the lock: once the work has run, the executor may be destroyed at any moment,
  // and this call must be done with it by then.
  std::lock_guard lock(queue_->mutex);
  queue_->work.push_back(std::move(work));
  queue_->hasWork.store(true, std::memory_order_release);
  queue_->wake.notify_one();
}

void ExecutorThread::RunSync(const std::function<void()>& work) {
  if (IsCurrent()) return work();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr error;
  Post([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(m);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
}

// Touches only `queue` once work has run: `self` may be gone by then.
void ExecutorThread::Run(Executor* self, std::shared_ptr<Queue> queue,
                         std::chrono::microseconds spin) {
  ScopedCurrentExecutor current(self);
  for (;;) {
    std::function<void()> work;
    if (spin.count() > 0 && !queue->hasWork.load(std::memory_order_acquire)) {
      const auto until = std::chrono::steady_clock::now() + spin;
      while (!queue->hasWork.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->work.empty(); });
      if (queue->abandoned) {
        std::deque<std::function<void()>> dropped;
        dropped.swap(queue->work);
        lock.unlock();
        return;  // `dropped` goes here, on this thread
      }
      if (queue->work.empty()) return;
      work = std::move(queue->work.front());
      queue->work.pop_front();
      queue->hasWork.store(!queue->work.empty(), std::memory_order_release);
    }
    work();
  }
}

namespace detail {
void ResumeOn(Executor* executor, std::coroutine_handle<> handle) {
  if (!executor) return handle.resume();
  // A task whose executor is gone stays suspended: what it would resume into (its module, its
  // host) went with that executor.
  Executor::PostIfAlive(executor, [handle] { handle.resume(); });
}
}  // namespace detail

}  // namespace pandrel::support
