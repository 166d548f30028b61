/*
 * Answers writes to the simulated device's two characteristics and keeps the state behind those
 * answers. OnWrite echoes one characteristic; on the other it separates control frames from raw
 * data, which it counts towards a firmware or a wallpaper transfer. Starting either kind of
 * transfer resets the other, and an end frame reports the result and then clears the counters.
 * Firmware bytes are merely counted, while wallpaper bytes are stored and replace the held picture
 * once size and checksum match.
 */
#include "sim/q5/q5_behaviour.h"

#include <algorithm>
#include <cstdio>

namespace pandrel::sim {
namespace {

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Reads from the highest byte down, undoing PutU32. There is no bounds check: the caller must have
// at + 4 bytes, which ControlFrame's length of 9 ensures for offset 5.
uint32_t U32At(std::span<const uint8_t> bytes, size_t at) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[at + static_cast<size_t>(i)];
  return n;
}

// The control frame `value` is, if any: the magic, a known op and that op's exact length.
std::optional<OtaOp> ControlFrame(std::span<const uint8_t> value) {
  if (value.size() < 5 || !std::equal(std::begin(kOtaMagic), std::end(kOtaMagic), value.begin()))
    return std::nullopt;
  const auto op = static_cast<OtaOp>(value[4]);
  const bool withNumber =
      op == OtaOp::Start || op == OtaOp::WallpaperStart || op == OtaOp::WallpaperEnd;
  const bool bare = op == OtaOp::End || op == OtaOp::Query || op == OtaOp::WallpaperQuery ||
                    op == OtaOp::VersionQuery || op == OtaOp::WallpaperInfo;
  // A frame of the wrong length is no control frame, so OnWrite counts it as data: a Start of 8
  // bytes adds 8 to the running transfer.
  if ((withNumber && value.size() == 9) || (bare && value.size() == 5)) return op;
  return std::nullopt;
}

}  // namespace

// Bitwise CRC-32 with the reflected polynomial. An empty input gives 0, and the ASCII text
// "123456789" gives 0xCBF43926.
uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string FullUuid(uint16_t shortUuid) {
  // 36 characters and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", shortUuid);
  return text;
}

std::string Q5Name(uint16_t suffix) {
  // Six characters of prefix, four hex digits and the terminating zero; 0x0A1B gives "QL_Q5-0A1B".
  char text[11];
  std::snprintf(text, sizeof text, "QL_Q5-%04X", suffix);
  return text;
}

// The head bytes go between the op and the two counters: a result frame puts its result code
// there, a status frame nothing.
std::vector<uint8_t> Q5Behaviour::OtaFrame(OtaOp op, std::initializer_list<uint8_t> head) const {
  std::vector<uint8_t> frame(std::begin(kOtaMagic), std::end(kOtaMagic));
  frame.push_back(static_cast<uint8_t>(op));
  frame.insert(frame.end(), head);
  PutU32(frame, otaExpected_);
  PutU32(frame, otaReceived_);
  return frame;
}

std::vector<uint8_t> Q5Behaviour::WallpaperFrame(OtaOp op,
                                                 std::initializer_list<uint8_t> head) const {
  std::vector<uint8_t> frame(std::begin(kOtaMagic), std::end(kOtaMagic));
  frame.push_back(static_cast<uint8_t>(op));
  frame.insert(frame.end(), head);
  // The expected size reads 0 while no upload is open, which is how a refused start shows in the
  // reply.
  PutU32(frame, wallpaperOpen_ ? kWallpaperBytes : 0);
  PutU32(frame, wallpaperReceived_);
  return frame;
}

std::vector<uint8_t> Q5Behaviour::EndWallpaper(uint32_t checksum) {
  OtaResult result = OtaResult::NotStarted;
  if (wallpaperOpen_) {
    result = wallpaperReceived_ != kWallpaperBytes ? OtaResult::SizeMismatch
             : Crc32(incoming_) != checksum        ? OtaResult::BadChecksum
                                                   : OtaResult::Success;
  }
  // Built before the state is reset below, so the reply still carries the size and count of the
  // upload that just ended.
  auto frame = WallpaperFrame(OtaOp::WallpaperResult, {static_cast<uint8_t>(result)});
  if (result == OtaResult::Success) {
    wallpaper_ = std::move(incoming_);
    ++wallpapersReceived_;
  }
  // Also puts the moved-from buffer back into a known empty state. A failed upload leaves the
  // previous wallpaper in place.
  incoming_.clear();
  wallpaperOpen_ = false;
  wallpaperReceived_ = 0;
  return frame;
}

std::optional<std::vector<uint8_t>> Q5Behaviour::OnWrite(uint16_t code,
                                                         std::span<const uint8_t> value) {
  if (code == kRxTxUuid) return std::vector<uint8_t>(value.begin(), value.end());
  if (code != kOtaUuid) return std::nullopt;
  if (const auto op = ControlFrame(value)) {
    if (*op == OtaOp::WallpaperStart) {
      // Drops any firmware transfer in progress, even if the wallpaper start is then refused.
      otaExpected_ = otaReceived_ = 0;
      // Any other size is refused: the status says no upload is open.
      wallpaperOpen_ = U32At(value, 5) == kWallpaperBytes;
      wallpaperReceived_ = 0;
      incoming_.clear();
      return WallpaperFrame(OtaOp::WallpaperStatus, {});
    }
    if (*op == OtaOp::WallpaperEnd) return EndWallpaper(U32At(value, 5));
    if (*op == OtaOp::WallpaperQuery) return WallpaperFrame(OtaOp::WallpaperStatus, {});
    if (*op == OtaOp::VersionQuery) {
      std::vector<uint8_t> frame(std::begin(kOtaMagic), std::end(kOtaMagic));
      // Cut to 32 characters, so the length fits its single byte; a version of 40 characters is
      // sent as its first 32.
      const size_t length = std::min<size_t>(version_.size(), 32);
      frame.push_back(static_cast<uint8_t>(OtaOp::Version));
      frame.push_back(static_cast<uint8_t>(length));
      frame.insert(frame.end(), version_.begin(),
                   version_.begin() + static_cast<std::ptrdiff_t>(length));
      return frame;
    }
    if (*op == OtaOp::WallpaperInfo) {
      // What it shows: the size and CRC-32 of the last wallpaper it verified, 0 and 0 for none.
      std::vector<uint8_t> frame(std::begin(kOtaMagic), std::end(kOtaMagic));
      frame.push_back(static_cast<uint8_t>(OtaOp::WallpaperHeld));
      PutU32(frame, static_cast<uint32_t>(wallpaper_.size()));
      PutU32(frame, wallpaper_.empty() ? 0 : Crc32(wallpaper_));
      return frame;
    }
    if (*op == OtaOp::Start) {
      wallpaperOpen_ = false;
      wallpaperReceived_ = 0;
      incoming_.clear();
      otaExpected_ = U32At(value, 5);
      otaReceived_ = 0;
    } else if (*op == OtaOp::End) {
      // An expected size of 0 stands for no transfer, so a Start announcing 0 bytes also ends as
      // NotStarted.
      const OtaResult result = otaExpected_ == 0              ? OtaResult::NotStarted
                               : otaReceived_ == otaExpected_ ? OtaResult::Success
                                                              : OtaResult::SizeMismatch;
      auto frame = OtaFrame(OtaOp::Result, {static_cast<uint8_t>(result)});
      otaExpected_ = otaReceived_ = 0;
      return frame;
    }
    // Reached by Start and Query: after a Start for 1000 bytes the reply holds 1000 and 0.
    return OtaFrame(OtaOp::Status, {});
  }
  std::vector<uint8_t> ack;
  if (wallpaperOpen_) {
    // Counted in full, kept only up to the picture's size: an end after too much is a mismatch.
    wallpaperReceived_ += static_cast<uint32_t>(value.size());
    // With 3 bytes of room left, a write of 20 stores 3 and counts 20. The inner min keeps the
    // subtraction from wrapping.
    const size_t room = kWallpaperBytes - std::min<size_t>(incoming_.size(), kWallpaperBytes);
    incoming_.insert(incoming_.end(), value.begin(),
                     value.begin() + static_cast<std::ptrdiff_t>(std::min(room, value.size())));
    PutU32(ack, wallpaperReceived_);
    return ack;
  }
  // Firmware data.
  otaReceived_ += static_cast<uint32_t>(value.size());
  // The acknowledgement is the running total, not this write's size: two writes of 20 bytes answer
  // 20, then 40.
  PutU32(ack, otaReceived_);
  return ack;
}

// Stops at 1 and returns whether the level changed: from 2 it goes to 1 and returns true, from 1
// it stays and returns false.
bool Q5Behaviour::Discharge() {
  if (battery_ <= 1) return false;
  --battery_;
  return true;
}

}  // namespace pandrel::sim
