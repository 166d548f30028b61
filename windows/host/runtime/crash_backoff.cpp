#include "host/runtime/crash_backoff.h"

#include <algorithm>

namespace pandrel::host::runtime {

std::optional<CrashBackoff::Clock::duration> CrashBackoff::OnCrash(Clock::time_point now) {
  // A page that ran for a while before it crashed starts a new run of crashes.
  if (!crashes_.empty() && now - crashes_.back() >= kWindow) crashes_.clear();
  crashes_.push_back(now);
  const auto recent = std::count_if(crashes_.begin(), crashes_.end(),
                                    [&](Clock::time_point t) { return now - t < kWindow; });
  if (recent >= kGiveUp) return std::nullopt;
  if (crashes_.size() == 1) return Clock::duration::zero();
  const size_t doublings = std::min<size_t>(crashes_.size() - 2, 16);
  return std::min<Clock::duration>(kFirstDelay * (1 << doublings), kMaxDelay);
}

}  // namespace pandrel::host::runtime
