#include "sim/q5/q5_behaviour.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Control(uint8_t op, Bytes tail = {}) {
  Bytes frame{'Q', '5', 'U', 'P', op};
  for (uint8_t b : tail) frame.push_back(b);
  return frame;
}
Bytes Start(uint32_t size) {
  return Control(0x01, {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)});
}
// A status (0x81) or result (0x82, with its code) frame: expected size and received count.
Bytes Reply(uint8_t op, std::optional<uint8_t> code, uint32_t expected, uint32_t received) {
  Bytes frame{'Q', '5', 'U', 'P', op};
  if (code) frame.push_back(*code);
  for (uint32_t n : {expected, received}) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  return frame;
}
Bytes Status(uint32_t expected, uint32_t received) {
  return Reply(0x81, std::nullopt, expected, received);
}
Bytes Result(uint8_t code, uint32_t expected, uint32_t received) {
  return Reply(0x82, code, expected, received);
}

TEST(Q5Behaviour, EchoesRxTxWritesUnchanged) {
  pandrel::sim::Q5Behaviour q5;
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kRxTxUuid, Bytes{0x01, 0x00, 0xFF}),
            (Bytes{0x01, 0x00, 0xFF}));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kRxTxUuid, Bytes{}), Bytes{});
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kBatteryLevelUuid, Bytes{1}), std::nullopt);
  // A control frame on rxtx is a command like any other.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kRxTxUuid, Start(10)), Start(10));
}

TEST(Q5Behaviour, AcknowledgesFirmwareWithARunningLittleEndianCount) {
  pandrel::sim::Q5Behaviour q5;
  struct Step {
    size_t written;
    Bytes acknowledgement;
  };
  // The count crosses byte boundaries, so a wrong byte order or a per-write count shows.
  const Step steps[] = {
      {100, {100, 0, 0, 0}}, {200, {44, 1, 0, 0}}, {0, {44, 1, 0, 0}}, {65536, {44, 1, 1, 0}}};
  for (const auto& step : steps)
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(step.written, 0xAB)), step.acknowledgement);
}

TEST(Q5Behaviour, AnUpdateStartsTheCountAgainAndItsEndSaysWhetherTheSizeWasMet) {
  pandrel::sim::Q5Behaviour q5;
  q5.OnWrite(pandrel::sim::kOtaUuid,
             Bytes(500, 1));  // data before any start is counted, then forgotten
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Start(300)), Status(300, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(200, 2)), (Bytes{200, 0, 0, 0}));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(300, 200));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(100, 3)), (Bytes{44, 1, 0, 0}));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x02)), Result(0, 300, 300));
  // The end closes the update: nothing is open until the next start.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(0, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x02)), Result(2, 0, 0));
}

TEST(Q5Behaviour, AnEndAfterTooFewOrTooManyBytesIsAMismatch) {
  for (size_t sent : {299u, 301u}) {
    pandrel::sim::Q5Behaviour q5;
    q5.OnWrite(pandrel::sim::kOtaUuid, Start(300));
    q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(sent, 0));
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x02)),
              Result(1, 300, static_cast<uint32_t>(sent)))
        << sent;
  }
}

TEST(Q5Behaviour, OnlyExactControlFramesControlEverythingElseIsData) {
  // The magic with a wrong length or an unknown op is firmware that happens to start that way.
  const Bytes lookalikes[] = {
      Control(0x01), Control(0x02, {0}),          Control(0x03, {0, 0, 0, 0}),
      Control(0x04), Control(0x81, {0, 0, 0, 0}), Bytes{'Q', '5', 'U', 'P'}};
  for (const auto& bytes : lookalikes) {
    pandrel::sim::Q5Behaviour q5;
    q5.OnWrite(pandrel::sim::kOtaUuid, Start(1000));
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, bytes),
              (Bytes{static_cast<uint8_t>(bytes.size()), 0, 0, 0}));
  }
}

TEST(Q5Behaviour, AStartAgainDropsThePartialUpdate) {
  pandrel::sim::Q5Behaviour q5;
  q5.OnWrite(pandrel::sim::kOtaUuid, Start(1000));
  q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(400, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Start(0x01020304)), Status(0x01020304, 0));
}

TEST(Q5Behaviour, BatteryFallsOnePercentAStepAndStopsAtOne) {
  EXPECT_EQ(pandrel::sim::Q5Behaviour(40).BatteryLevel(), 40);
  pandrel::sim::Q5Behaviour q5;
  EXPECT_EQ(q5.BatteryLevel(), 100);
  EXPECT_TRUE(q5.Discharge());
  EXPECT_EQ(q5.BatteryLevel(), 99);
  while (q5.Discharge()) {
  }
  EXPECT_EQ(q5.BatteryLevel(), 1);
  EXPECT_FALSE(q5.Discharge());
}

TEST(Q5Behaviour, NamesAndUuids) {
  EXPECT_EQ(pandrel::sim::Q5Name(0x0001), "QL_Q5-0001");
  EXPECT_EQ(pandrel::sim::Q5Name(0xBEEF), "QL_Q5-BEEF");
  EXPECT_EQ(pandrel::sim::FullUuid(pandrel::sim::kRxTxUuid),
            "00001f1f-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(pandrel::sim::FullUuid(pandrel::sim::kBatteryLevelUuid),
            "00002a19-0000-1000-8000-00805f9b34fb");
}

}  // namespace
