/*
 * Drives the simulated device by writing bytes to it through OnWrite and comparing the replies
 * byte for byte. Small helpers build the frames: the four bytes Q5UP, an op, then numbers with the
 * low byte first. Firmware updates and wallpaper uploads share the kOtaUuid characteristic, and
 * the device keeps its state between writes, so the order of writes within a test matters. A write
 * that is no exact control frame is data, answered with a four-byte running count.
 */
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
// The size goes out low byte first: 300 is 0x012C, so the tail is 2C 01 00 00.
Bytes Start(uint32_t size) {
  return Control(0x01, {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)});
}
// A status (0x81) or result (0x82, with its code) frame: expected size and received count.
Bytes Reply(uint8_t op, std::optional<uint8_t> code, uint32_t expected, uint32_t received) {
  Bytes frame{'Q', '5', 'U', 'P', op};
  // The code sits between the op and the two numbers, so a reply is 13 bytes without one and 14
  // with one.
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
  // An empty echo is still a reply, unlike the nullopt that a write to the battery characteristic
  // gets.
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
  // The query's own five bytes are not counted: 200 before it and 100 after it make exactly 300.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(300, 200));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(100, 3)), (Bytes{44, 1, 0, 0}));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x02)), Result(0, 300, 300));
  // The end closes the update: nothing is open until the next start.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(0, 0));
  // Code 2 means that nothing was open to end; 0 means the size was met and 1 that it was not.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x02)), Result(2, 0, 0));
}

TEST(Q5Behaviour, AnEndAfterTooFewOrTooManyBytesIsAMismatch) {
  // One byte either side of the announced 300, so a check that only looked for too few bytes would
  // fail here.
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
      Control(0x01), Control(0x02, {0}),          Control(0x03, {0, 0, 0, 0}), Control(0x04, {0}),
      Control(0x05), Control(0x81, {0, 0, 0, 0}), Bytes{'Q', '5', 'U', 'P'},   Control(0x11),
      Control(0x12), Control(0x13, {0, 0, 0, 0}), Control(0x14, {0})};
  for (const auto& bytes : lookalikes) {
    pandrel::sim::Q5Behaviour q5;
    // With an update open the count begins at 0, so the reply to the lookalike is its own length.
    // The longest has nine bytes, which is why one count byte is enough below.
    q5.OnWrite(pandrel::sim::kOtaUuid, Start(1000));
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, bytes),
              (Bytes{static_cast<uint8_t>(bytes.size()), 0, 0, 0}));
  }
}

TEST(Q5Behaviour, AStartAgainDropsThePartialUpdate) {
  pandrel::sim::Q5Behaviour q5;
  q5.OnWrite(pandrel::sim::kOtaUuid, Start(1000));
  q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(400, 0));
  // The received count falls from 400 to 0. The four bytes of the new size all differ, so a
  // swapped pair would show.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Start(0x01020304)), Status(0x01020304, 0));
}

// Same layout as Start but for any op: the number is the size in a 0x11 frame and the checksum in
// a 0x12 frame.
Bytes WithNumber(uint8_t op, uint32_t n) {
  return Control(op, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
}
Bytes WallpaperStatus(uint32_t expected, uint32_t received) {
  return Reply(0x91, std::nullopt, expected, received);
}
Bytes WallpaperResult(uint8_t code, uint32_t expected, uint32_t received) {
  return Reply(0x92, code, expected, received);
}
Bytes Picture() {
  Bytes picture(pandrel::sim::kWallpaperBytes);
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts later blocks: index 0 gives 0
  // while index 256 gives 1792 + 1, which is 1 as a byte. Data stored at the wrong place therefore
  // tends to differ.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return picture;
}
constexpr uint32_t kSize = pandrel::sim::kWallpaperBytes;

TEST(Q5Behaviour, Crc32IsZlibs) {
  const std::string text = "123456789";
  // The standard check value of this CRC-32 for the digits 1 to 9.
  EXPECT_EQ(pandrel::sim::Crc32(Bytes(text.begin(), text.end())), 0xCBF43926u);
  EXPECT_EQ(pandrel::sim::Crc32(Bytes{}), 0u);
}

TEST(Q5Behaviour, AWallpaperUploadIsKeptOnlyWhenSizeAndChecksumMatch) {
  const Bytes picture = Picture();
  const uint32_t crc = pandrel::sim::Crc32(picture);
  struct Case {
    const char* what;
    size_t sent;
    uint32_t checksum;
    uint8_t code;
  };
  // The two size cases send the whole picture's checksum and still expect code 1, the size
  // mismatch. Flipping the lowest bit of the checksum while keeping the size right isolates code
  // 3.
  const Case cases[] = {{"all of it", kSize, crc, 0},
                        {"a byte short", kSize - 1, crc, 1},
                        {"a byte over", kSize + 1, crc, 1},
                        {"a wrong checksum", kSize, crc ^ 1, 3}};
  for (const auto& c : cases) {
    pandrel::sim::Q5Behaviour q5;
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x11, kSize)),
              WallpaperStatus(kSize, 0))
        << c.what;
    Bytes data = picture;
    // Cuts the last byte off or appends one 0x55, depending on the case.
    data.resize(c.sent, 0x55);
    uint32_t count = 0;
    for (size_t at = 0; at < data.size(); at += 244) {
      const size_t n = std::min<size_t>(244, data.size() - at);
      count += static_cast<uint32_t>(n);
      const Bytes chunk(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + n));
      // ASSERT rather than EXPECT: one wrong count would make the later ones fail as well, so the
      // test stops at the first.
      ASSERT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, chunk),
                (Bytes{static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                       static_cast<uint8_t>(count >> 16), 0}))
          << c.what;
      // 48800 is 200 * 244, so the loop lands on it exactly; with another chunk size that does not
      // divide it, the query would silently be skipped. The count already includes this chunk,
      // 49044 after a full one.
      if (at == 48800) {  // a query in the middle says how far it got and changes nothing
        EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x13)), WallpaperStatus(kSize, count));
      }
    }
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x12, c.checksum)),
              WallpaperResult(c.code, kSize, static_cast<uint32_t>(c.sent)))
        << c.what;
    EXPECT_EQ(q5.WallpapersReceived(), c.code == 0 ? 1u : 0u) << c.what;
    // A failed upload leaves the wallpaper empty, not partly filled.
    EXPECT_EQ(q5.Wallpaper(), c.code == 0 ? picture : Bytes{}) << c.what;
    // The end closes the upload.
    EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x13)), WallpaperStatus(0, 0)) << c.what;
  }
}

TEST(Q5Behaviour, AWallpaperOfAnotherSizeIsRefusedAndAFirmwareStartEndsAnUpload) {
  pandrel::sim::Q5Behaviour q5;
  // The refusal shows as an expected size of 0. Nothing has been opened, so the end that follows
  // gets code 2.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x11, 1000)), WallpaperStatus(0, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x12, 0)), WallpaperResult(2, 0, 0));
  q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x11, kSize));
  q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(100, 1));
  // The firmware's own query sees no update; the upload goes on.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(0, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x13)), WallpaperStatus(kSize, 100));
  // The firmware start closes the upload, so the wallpaper query now reports 0 of 0. The 10 bytes
  // written next count from 0, without the upload's 100.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Start(300)), Status(300, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x13)), WallpaperStatus(0, 0));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Bytes(10, 1)), (Bytes{10, 0, 0, 0}));
}

TEST(Q5Behaviour, SaysItsFirmwareVersionAndWhichWallpaperItShows) {
  pandrel::sim::Q5Behaviour q5(100, "2.4.1-beta");
  // The reply carries the text's length, 10, in one byte before the text, with no terminator after
  // it.
  EXPECT_EQ(
      q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x04)),
      (Bytes{'Q', '5', 'U', 'P', 0x84, 10, '2', '.', '4', '.', '1', '-', 'b', 'e', 't', 'a'}));
  // None yet: size and checksum 0.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x14)), Reply(0x94, std::nullopt, 0, 0));
  const Bytes picture = Picture();
  q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x11, kSize));
  // The whole picture in a single write: the upload does not depend on how the data is divided.
  q5.OnWrite(pandrel::sim::kOtaUuid, picture);
  q5.OnWrite(pandrel::sim::kOtaUuid, WithNumber(0x12, pandrel::sim::Crc32(picture)));
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x14)),
            Reply(0x94, std::nullopt, kSize, pandrel::sim::Crc32(picture)));
  // Neither question is data: the firmware count does not move.
  EXPECT_EQ(q5.OnWrite(pandrel::sim::kOtaUuid, Control(0x03)), Status(0, 0));
}

TEST(Q5Behaviour, BatteryFallsOnePercentAStepAndStopsAtOne) {
  EXPECT_EQ(pandrel::sim::Q5Behaviour(40).BatteryLevel(), 40);
  pandrel::sim::Q5Behaviour q5;
  EXPECT_EQ(q5.BatteryLevel(), 100);
  EXPECT_TRUE(q5.Discharge());
  EXPECT_EQ(q5.BatteryLevel(), 99);
  // Ends only because Discharge returns false once the level is 1; if it kept returning true, the
  // test would hang here.
  while (q5.Discharge()) {
  }
  EXPECT_EQ(q5.BatteryLevel(), 1);
  EXPECT_FALSE(q5.Discharge());
}

TEST(Q5Behaviour, NamesAndUuids) {
  // The number is padded to four upper-case hexadecimal digits.
  EXPECT_EQ(pandrel::sim::Q5Name(0x0001), "QL_Q5-0001");
  EXPECT_EQ(pandrel::sim::Q5Name(0xBEEF), "QL_Q5-BEEF");
  EXPECT_EQ(pandrel::sim::FullUuid(pandrel::sim::kRxTxUuid),
            "00001f1f-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(pandrel::sim::FullUuid(pandrel::sim::kBatteryLevelUuid),
            "00002a19-0000-1000-8000-00805f9b34fb");
}

}  // namespace
