/*
 * Drives CrashRecovery with a fake session that writes down each request as a line of text, so a
 * test compares whole sequences of steps. Start comes first, then OnPageEnded or OnLaunchFailure
 * reports ends, and StartOver clears the count. The crash count decides between a start at once, a
 * delayed start and the crash page.
 */
#include "host/webkit/crash_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pandrel::host::webkit {
namespace {

using namespace std::chrono_literals;
using Clock = CrashRecovery::Clock;
using End = CrashRecovery::End;

// What the session is asked to do, in order.
struct FakeSession {
  std::vector<std::string> done;
  // The callbacks are passed by position: release, start after a delay, crash page, keeps failing.
  // They capture this, so a FakeSession has to stay where it was built.
  CrashRecovery recovery{{
      [this] { done.push_back("release"); },
      [this](Clock::duration delay) {
        done.push_back(
            "start after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
            " ms");
      },
      [this] { done.push_back("crash page"); },
      [this] { done.push_back("keeps failing"); },
  }};
  // Empties the record as well, so each expectation covers only the steps since the previous
  // Take().
  std::vector<std::string> Take() { return std::exchange(done, {}); }
};

using Steps = std::vector<std::string>;

TEST(CrashRecovery, CrashesReleaseAtOnceBackOffThenShowTheCrashPageWhoseOwnEndStartsNothing) {
  FakeSession session;
  session.recovery.Start(std::nullopt);
  EXPECT_EQ(session.Take(), (Steps{"start after 0 ms"}));
  session.recovery.OnPageEnded(End::kCrashed, false);
  EXPECT_EQ(session.Take(), (Steps{"release", "start after 0 ms"}));
  session.recovery.OnPageEnded(End::kOutOfMemory, false);
  EXPECT_EQ(session.Take(), (Steps{"release", "start after 1000 ms"}));
  session.recovery.OnPageEnded(End::kEnded, false);
  EXPECT_EQ(session.Take(), (Steps{"release", "crash page"}));
  // The crash page's own process: no instance to release, no page that could be shown.
  session.recovery.OnPageEnded(End::kCrashed, true);
  EXPECT_EQ(session.Take(), (Steps{"keeps failing"}));
  // Reload or Retry: the count starts from nothing.
  session.recovery.StartOver();
  EXPECT_EQ(session.Take(), (Steps{"start after 0 ms"}));
  session.recovery.OnPageEnded(End::kCrashed, false);
  EXPECT_EQ(session.Take(), (Steps{"release", "start after 0 ms"}));
}

// After a restart in place the run goes on where the one before left it.
TEST(CrashRecovery, TheFirstStartAndTheNextCrashFollowTheCarriedState) {
  // An empty `carried` means no earlier run, while a RestartState with an empty delay means that
  // the earlier run gave up.
  struct Case {
    const char* name;
    std::optional<RestartState> carried;
    Steps atStart, afterACrash;
  };
  // One reading of the clock serves all rows, which makes the carried crashes one to three seconds
  // old.
  const Clock::time_point now = Clock::now();
  const Case cases[] = {
      {"first run", std::nullopt, {"start after 0 ms"}, {"release", "start after 0 ms"}},
      {"one crash before",
       RestartState{0ms, {now - 1s}},
       {"start after 0 ms"},
       {"release", "start after 1000 ms"}},
      {"two crashes before",
       RestartState{1s, {now - 2s, now - 1s}},
       {"start after 1000 ms"},
       {"release", "crash page"}},
      {"given up before",
       RestartState{std::nullopt, {now - 3s, now - 2s, now - 1s}},
       {"keeps failing"},
       {"release", "crash page"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    session.recovery.Start(c.carried);
    EXPECT_EQ(session.Take(), c.atStart);
    session.recovery.OnPageEnded(End::kCrashed, false);
    EXPECT_EQ(session.Take(), c.afterACrash);
  }
}

TEST(CrashRecovery, LaunchFailuresCountAsCrashesAndCarryThemAll) {
  FakeSession session;
  session.recovery.Start(std::nullopt);
  session.Take();
  // A launch failure gives back the state for the next run instead of calling the session. This
  // first one counts as crash one with delay 0, the page crash below is the second and waits 1000
  // ms, and the next launch failure is the third, with no delay left.
  const RestartState first = session.recovery.OnLaunchFailure();
  EXPECT_EQ(first.delay, std::optional<Clock::duration>(0ms));
  EXPECT_EQ(first.crashes.size(), 1u);
  session.recovery.OnPageEnded(End::kCrashed, false);
  EXPECT_EQ(session.Take(), (Steps{"release", "start after 1000 ms"}));
  const RestartState third = session.recovery.OnLaunchFailure();
  EXPECT_EQ(third.delay, std::nullopt);  // gave up: the next run shows the notice
  EXPECT_EQ(third.crashes.size(), 3u);
  EXPECT_TRUE(session.Take().empty());  // the restart itself is the session's
}

}  // namespace
}  // namespace pandrel::host::webkit
