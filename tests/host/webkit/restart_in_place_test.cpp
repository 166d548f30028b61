/*
 * Checks the text form in which restart state passes from one run to the next. The first test
 * decodes a table of handwritten texts against a fixed time; the second encodes a state and
 * decodes it again, so both directions must agree on units and separators.
 */
#include "host/webkit/restart_in_place.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pandrel::host::webkit {
namespace {

using namespace std::chrono_literals;
using Clock = RestartState::Clock;

// The variable is the program's own, but anyone can set it: only values an earlier run can have
// written come through.
TEST(RestartState, OnlyRangeCheckedValuesComeThrough) {
  const Clock::time_point now{1000s};
  // Crash times are written as decimal nanoseconds since the clock's epoch, so now - 30s becomes
  // 970000000000.
  const auto ns = [](Clock::time_point t) {
    return std::to_string(std::chrono::nanoseconds(t.time_since_epoch()).count());
  };
  struct Case {
    std::string text;
    bool accepted;
    std::optional<Clock::duration> delay;
    std::vector<Clock::time_point> crashes;
  };
  // The delay is in milliseconds, from 0 to 30000, with -1 for none. Malformed text rejects the
  // whole state, but a well-formed crash time in the future or 60 s old or more is only dropped:
  // of 910 s, 970 s and 1000 s, the last two stay.
  const Case cases[] = {
      {"", false, {}, {}},
      {"garbage", false, {}, {}},
      {"0|", true, 0ms, {}},
      {"-1|", true, std::nullopt, {}},
      {"30000|", true, 30s, {}},
      {"30001|", false, {}, {}},
      {"-2|", false, {}, {}},
      {"99999999999999|", false, {}, {}},
      {"99999999999999999999|", false, {}, {}},
      {" 0|", false, {}, {}},
      {"+0|", false, {}, {}},
      {"1000|" + ns(now - 90s) + "," + ns(now - 30s) + "," + ns(now) + ",",
       true,
       1s,
       {now - 30s, now}},
      {"0|-9223372036854775808,", true, 0ms, {}},
      {"0|9223372036854775807,", true, 0ms, {}},  // in the future
      {"0|" + ns(now - 60s) + ",", true, 0ms, {}},
      {"0|99999999999999999999,", false, {}, {}},
      {"0|" + ns(now), false, {}, {}},  // cut short
      {"0|" + ns(now) + ",x,", false, {}, {}},
      {"0|,", false, {}, {}},
  };
  for (const Case& c : cases) {
    const std::optional<RestartState> state = DecodeRestartState(c.text, now);
    ASSERT_EQ(state.has_value(), c.accepted) << c.text;
    if (!state) continue;
    EXPECT_EQ(state->delay, c.delay) << c.text;
    EXPECT_EQ(state->crashes, c.crashes) << c.text;
  }
}

TEST(RestartState, WhatOneRunWritesTheNextReads) {
  const Clock::time_point now = Clock::now();
  for (const std::optional<Clock::duration> delay :
       {std::optional<Clock::duration>(2s), std::optional<Clock::duration>()}) {
    // Each crash is under 60 s old, so decoding with the same now drops none.
    const RestartState written{delay, {now - 20s, now - 1s, now}};
    const std::optional<RestartState> read = DecodeRestartState(EncodeRestartState(written), now);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->delay, written.delay);
    EXPECT_EQ(read->crashes, written.crashes);
  }
}

}  // namespace
}  // namespace pandrel::host::webkit
