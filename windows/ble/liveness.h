// Lets work that outlives a call (platform handlers, resumed tasks) reach its owner only while the
// owner is alive. The owner closes it first thing in its destructor; Close waits until everyone
// inside has left, and nobody enters afterwards.
#pragma once

#include <atomic>
#include <cstdint>

namespace pandrel::ble {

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

}  // namespace pandrel::ble
