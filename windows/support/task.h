// The task runtime: executors, one-shot platform operations (Async) and eager coroutine tasks
// (Task) whose awaits resume on the executor the task was started on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace pandrel::support {

class Executor {
 public:
  Executor();
  virtual ~Executor();
  // Runs the work later, on the executor's thread(s). Safe from any thread.
  virtual void Post(std::function<void()> work) = 0;

  // The executor of the calling thread, or null.
  static Executor* Current() noexcept;
  // Posts to `executor` unless it has been retired or destroyed: a platform operation may complete
  // after the executor its task started on is gone. Returns whether the work was posted.
  static bool PostIfAlive(Executor* executor, std::function<void()> work);

 protected:
  // Stops PostIfAlive from reaching this executor; an executor whose destructor stops a thread
  // calls it first, before anything the posting needs is torn down.
  void Retire() noexcept;
};

// Makes `executor` the calling thread's executor for the scope's life.
class ScopedCurrentExecutor {
 public:
  explicit ScopedCurrentExecutor(Executor* executor) noexcept;
  ~ScopedCurrentExecutor();
  ScopedCurrentExecutor(const ScopedCurrentExecutor&) = delete;
  ScopedCurrentExecutor& operator=(const ScopedCurrentExecutor&) = delete;

 private:
  Executor* previous_;
};

// Owns: a thread of its own, running posted work in order. The destructor, called from another
// thread, runs what is queued, then joins. Called on the thread itself (its owner let go inside
// work the thread runs) it is a fault: Debug, sanitizer and thread-check builds stop with a message
// naming `owner`; other builds let the thread end by itself once the work in hand returns, dropping
// what is queued. With `spinBeforeSleep`, an idle thread keeps looking for work that long before it
// sleeps, which saves the wake-up latency of work that comes in bursts.
class ExecutorThread final : public Executor {
 public:
  // `owner` names the class that owns the thread; a string literal.
  explicit ExecutorThread(const char* owner, std::chrono::microseconds spinBeforeSleep = {});
  ~ExecutorThread() override;
  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;
  void Post(std::function<void()> work) override;
  bool IsCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs `work` on the thread and waits for it; exceptions come back to the caller.
  void RunSync(const std::function<void()>& work);

 private:
  // Shared with the thread, which may outlive the owner (see above).
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    std::atomic<bool> hasWork{false};
    bool stopping = false;
    bool abandoned = false;  // the owner went on this thread: drop the rest
  };
  static void Run(Executor* self, std::shared_ptr<Queue> queue, std::chrono::microseconds spin);
  [[maybe_unused]] const char* owner_;  // named only by builds that check the thread
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// Aborts with a message: an owner of a thread was released on that thread.
[[noreturn]] void ReleasedOnOwnThread(const char* owner);

// A cancelled platform operation, raised at the await.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("The operation was canceled.") {}
};

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct AsyncState {
  std::mutex mutex;
  bool done = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::function<void()> waiter;

  template <class Set>
  void Finish(Set&& set) {
    std::function<void()> waiter_;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      set();
      done = true;
      waiter_ = std::move(waiter);
    }
    if (waiter_) waiter_();
  }
};

// Fails the operation when the last completer goes without completing it, so nothing waits forever.
template <class T>
struct CompleterGuard {
  explicit CompleterGuard(std::shared_ptr<AsyncState<T>> s) noexcept : state(std::move(s)) {}
  CompleterGuard(const CompleterGuard&) = delete;
  CompleterGuard& operator=(const CompleterGuard&) = delete;
  std::shared_ptr<AsyncState<T>> state;
  ~CompleterGuard() {
    state->Finish([&] {
      state->error = std::make_exception_ptr(std::runtime_error("The operation was abandoned."));
    });
  }
};

void ResumeOn(Executor* executor, std::coroutine_handle<> handle);
}  // namespace detail

template <class T>
class AsyncCompleter;

// The result of an asynchronous platform operation, completed once from any thread. Awaited inside
// a Task, it resumes the task on the task's executor.
template <class T = void>
class Async {
 public:
  using Value = T;

  static Async FromValue(detail::Stored<T> value = {}) {
    Async a;
    a.state_->Finish([&] { a.state_->value.emplace(std::move(value)); });
    return a;
  }
  static Async FromError(std::exception_ptr error) {
    Async a;
    a.state_->Finish([&] { a.state_->error = std::move(error); });
    return a;
  }

  bool IsDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Runs `then` once, on the completing thread (or at once when already complete).
  void OnDone(std::function<void()> then) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->waiter = std::move(then);
        return;
      }
    }
    then();
  }

  // The result of a completed operation; rethrows its error.
  T Get() {
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  template <class U>
  friend class AsyncCompleter;
  template <class U>
  friend std::pair<Async<U>, AsyncCompleter<U>> MakeAsync();
  Async() : state_(std::make_shared<detail::AsyncState<T>>()) {}
  std::shared_ptr<detail::AsyncState<T>> state_;
};

// The platform's end of an Async. Copyable; the first completion wins.
template <class T = void>
class AsyncCompleter {
 public:
  template <class... V>
  void Complete(V&&... value) const {
    auto& s = *guard_->state;
    s.Finish([&] { s.value.emplace(std::forward<V>(value)...); });
  }
  void Fail(std::exception_ptr error) const {
    auto& s = *guard_->state;
    s.Finish([&] { s.error = std::move(error); });
  }
  void Cancel() const { Fail(std::make_exception_ptr(OperationCancelled())); }

 private:
  template <class U>
  friend std::pair<Async<U>, AsyncCompleter<U>> MakeAsync();
  explicit AsyncCompleter(std::shared_ptr<detail::AsyncState<T>> state)
      : guard_(std::make_shared<detail::CompleterGuard<T>>(std::move(state))) {}
  std::shared_ptr<detail::CompleterGuard<T>> guard_;
};

template <class T = void>
std::pair<Async<T>, AsyncCompleter<T>> MakeAsync() {
  Async<T> async;
  AsyncCompleter<T> completer(async.state_);
  return {std::move(async), std::move(completer)};
}

template <class T = void>
class Task;

namespace detail {

template <class T>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {};

struct TaskPromiseBase {
  // The coordination word: nullptr while running, a continuation's address once awaited, or one of
  // the two markers below.
  static inline char doneMarker, detachedMarker;
  std::atomic<void*> state{nullptr};
  std::exception_ptr error;
  Executor* executor = Executor::Current();

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      void* previous = self.promise().state.exchange(&doneMarker, std::memory_order_acq_rel);
      if (previous == &detachedMarker) {
        self.destroy();
        return std::noop_coroutine();
      }
      if (previous) return std::coroutine_handle<>::from_address(previous);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  // Platform operations resume the task on its executor (inline on the completing thread when the
  // task was started on a thread that has none).
  template <class U>
  auto await_transform(Async<U> async) {
    struct Awaiter {
      Async<U> async;
      Executor* executor;
      bool await_ready() { return async.IsDone(); }
      void await_suspend(std::coroutine_handle<> handle) {
        async.OnDone([executor = executor, handle] { ResumeOn(executor, handle); });
      }
      U await_resume() { return async.Get(); }
    };
    return Awaiter{std::move(async), executor};
  }
  template <class A>
  requires(!IsAsync<std::remove_cvref_t<A>>::value) A && await_transform(A&& awaitable)
  noexcept { return std::forward<A>(awaitable); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// An eagerly started coroutine: it runs on the calling thread up to its first suspension. Await it
// to get its result; drop it to let it run to the end on its own (a detached task's error is lost,
// so detached tasks catch their own).
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (!handle_) return;
    void* expected = nullptr;
    if (!handle_.promise().state.compare_exchange_strong(expected, &promise_type::detachedMarker,
                                                         std::memory_order_acq_rel)) {
      handle_.destroy();  // already finished
    }
  }

  bool IsDone() const noexcept {
    return handle_.promise().state.load(std::memory_order_acquire) == &promise_type::doneMarker;
  }

  bool await_ready() const noexcept { return IsDone(); }
  bool await_suspend(std::coroutine_handle<> continuation) noexcept {
    void* expected = nullptr;
    return handle_.promise().state.compare_exchange_strong(expected, continuation.address(),
                                                           std::memory_order_acq_rel);
  }
  T await_resume() {
    auto& promise = handle_.promise();
    if (promise.error) std::rethrow_exception(promise.error);
    if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace pandrel::support
