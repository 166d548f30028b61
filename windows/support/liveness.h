// Work that outlives its owner: the one idiom for an object whose handlers, posted work or resumed
// tasks may still run (on any thread) after it is gone. The owner holds a shared Liveness and
// closes it first thing in its destructor; the work holds the shared_ptr and reaches the owner only
// inside an Inside that succeeded. Close waits until everyone inside has left, and nobody enters
// afterwards, so the owner is never destroyed under its work. (Work posted to an executor that may
// itself be gone goes through Executor::PostIfAlive, task.h: the executor is the owner there.)
#pragma once

#include <atomic>
#include <cstdint>

namespace pandrel::support {

class Liveness {
 public:
  // False once closed. Every successful Enter is paired with one Leave.
  bool Enter() noexcept {
    if (state_.fetch_add(kInside, std::memory_order_acquire) & kClosed) {
      Leave();
      return false;
    }
    return true;
  }
  void Leave() noexcept {
    if (state_.fetch_sub(kInside, std::memory_order_acq_rel) - kInside == kClosed)
      state_.notify_all();
  }
  void Close() noexcept {
    uint32_t state = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    while (state != kClosed) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint32_t kClosed = 1, kInside = 2;
  std::atomic<uint32_t> state_{0};  // bit 0: closed; above it, the number inside
};

// One Enter, left when the scope ends.
class Inside {
 public:
  explicit Inside(Liveness& liveness) noexcept : liveness_(liveness), entered_(liveness.Enter()) {}
  ~Inside() {
    if (entered_) liveness_.Leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  Liveness& liveness_;
  bool entered_;
};

}  // namespace pandrel::support
