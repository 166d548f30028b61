#include "host/runtime/crash_backoff.h"

#include <gtest/gtest.h>

namespace pandrel::host::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = CrashBackoff::Clock;

struct Step {
  Clock::duration at;                     // since the start
  std::optional<Clock::duration> answer;  // nothing: give up
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

class Backoff : public ::testing::TestWithParam<Case> {};

TEST_P(Backoff, AnswersEachCrash) {
  CrashBackoff backoff;
  const Clock::time_point start{std::chrono::hours(1000)};
  for (const Step& step : GetParam().steps) {
    const auto answer = backoff.OnCrash(start + step.at);
    EXPECT_EQ(answer, step.answer)
        << "crash at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()
        << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Backoff,
    ::testing::Values(
        Case{"FirstAtOnceThenAfterASecondThenGivesUp",
             {{0s, 0s}, {300ms, 1s}, {1600ms, std::nullopt}}},
        // Crashes that keep coming, but never three within a minute: the delay keeps doubling.
        Case{"SpreadOutCrashesBackOffFurther",
             {{0s, 0s}, {40s, 1s}, {80s, 2s}, {120s, 4s}, {160s, 8s}}},
        // A page that ran a minute or more before it crashed starts afresh.
        Case{"AStableRunStartsAfresh", {{0s, 0s}, {1s, 1s}, {70s, 0s}, {71s, 1s}}},
        Case{"TheDelayStopsGrowing",
             {{0s, 0s},
              {59s, 1s},
              {118s, 2s},
              {177s, 4s},
              {236s, 8s},
              {295s, 16s},
              {354s, 30s},
              {413s, 30s}}}),
    [](const auto& info) { return info.param.name; });

TEST(BackoffHistory, CarriesOverAndResets) {
  const Clock::time_point now{std::chrono::hours(1000)};
  CrashBackoff carried({now - 2s, now - 1s});
  EXPECT_EQ(carried.OnCrash(now), std::nullopt);  // the third within a minute
  EXPECT_EQ(carried.Crashes().size(), 3u);
  carried.Reset();
  EXPECT_EQ(carried.OnCrash(now + 1s), Clock::duration::zero());  // the user's Reload
}

}  // namespace
}  // namespace pandrel::host::runtime
