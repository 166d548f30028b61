#include "q5_behaviour.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Q5Behaviour, EchoesRxTxWritesUnchanged) {
  sim::Q5Behaviour q5;
  EXPECT_EQ(q5.OnWrite(sim::kRxTxUuid, Bytes{0x01, 0x00, 0xFF}), (Bytes{0x01, 0x00, 0xFF}));
  EXPECT_EQ(q5.OnWrite(sim::kRxTxUuid, Bytes{}), Bytes{});
  EXPECT_EQ(q5.OnWrite(sim::kBatteryLevelUuid, Bytes{1}), std::nullopt);
}

TEST(Q5Behaviour, AcknowledgesFirmwareWithARunningLittleEndianCount) {
  sim::Q5Behaviour q5;
  struct Step {
    size_t written;
    Bytes acknowledgement;
  };
  // The count crosses byte boundaries, so a wrong byte order or a per-write count shows.
  const Step steps[] = {{100, {100, 0, 0, 0}}, {200, {44, 1, 0, 0}}, {0, {44, 1, 0, 0}}, {65536, {44, 1, 1, 0}}};
  for (const auto& step : steps) EXPECT_EQ(q5.OnWrite(sim::kOtaUuid, Bytes(step.written, 0xAB)), step.acknowledgement);
}

TEST(Q5Behaviour, BatteryFallsOnePercentAStepAndStopsAtOne) {
  EXPECT_EQ(sim::Q5Behaviour(40).BatteryLevel(), 40);
  sim::Q5Behaviour q5;
  EXPECT_EQ(q5.BatteryLevel(), 100);
  EXPECT_TRUE(q5.Discharge());
  EXPECT_EQ(q5.BatteryLevel(), 99);
  while (q5.Discharge()) {
  }
  EXPECT_EQ(q5.BatteryLevel(), 1);
  EXPECT_FALSE(q5.Discharge());
}

TEST(Q5Behaviour, NamesAndUuids) {
  EXPECT_EQ(sim::Q5Name(0x0001), "QL_Q5-0001");
  EXPECT_EQ(sim::Q5Name(0xBEEF), "QL_Q5-BEEF");
  EXPECT_EQ(sim::FullUuid(sim::kRxTxUuid), "00001f1f-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(sim::FullUuid(sim::kBatteryLevelUuid), "00002a19-0000-1000-8000-00805f9b34fb");
}

}  // namespace
