// When to load the page again after its web process ended, as browsers do it: at once the first
// time, then after a doubling delay; after kGiveUp crashes within kWindow, not any more.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace pandrel::host::runtime {

class CrashBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kGiveUp = 3;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};

  CrashBackoff() = default;
  // Carries on from the crashes of an earlier run (see Crashes).
  explicit CrashBackoff(std::vector<Clock::time_point> crashes) : crashes_(std::move(crashes)) {}

  // Counts a crash at `now`: the delay before the page is loaded again, or nothing when it keeps
  // crashing and should not be loaded again by itself.
  std::optional<Clock::duration> OnCrash(Clock::time_point now);
  // The user asked for a new start: the count begins again.
  void Reset() { crashes_.clear(); }
  // The crashes of the current run of crashes, oldest first: each came less than kWindow after the
  // one before.
  const std::vector<Clock::time_point>& Crashes() const { return crashes_; }

 private:
  std::vector<Clock::time_point> crashes_;
};

}  // namespace pandrel::host::runtime
