#include "support/task.h"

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

ExecutorThread::ExecutorThread(std::chrono::microseconds spinBeforeSleep)
    : spin_(spinBeforeSleep), thread_([this] { Run(); }) {}

ExecutorThread::~ExecutorThread() {
  Retire();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ExecutorThread::Post(std::function<void()> work) {
  // Notified under the lock: once the work has run, the executor may be destroyed at any moment,
  // and this call must be done with it by then.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  hasWork_.store(true, std::memory_order_release);
  wake_.notify_one();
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

void ExecutorThread::Run() {
  ScopedCurrentExecutor current(this);
  for (;;) {
    std::function<void()> work;
    if (spin_.count() > 0 && !hasWork_.load(std::memory_order_acquire)) {
      const auto until = std::chrono::steady_clock::now() + spin_;
      while (!hasWork_.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      hasWork_.store(!queue_.empty(), std::memory_order_release);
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
