// What a simulated Q5 does with the data it is sent, apart from how it is reached: the BlueZ
// peripheral on a real adapter and the private-bus service share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pandrel::sim {

inline constexpr uint16_t kQ5ServiceUuid = 0xFFF0;
inline constexpr uint16_t kRxTxUuid = 0x1F1F;
inline constexpr uint16_t kOtaUuid = 0x331F;
inline constexpr uint16_t kBatteryServiceUuid = 0x180F;
inline constexpr uint16_t kBatteryLevelUuid = 0x2A19;

// The sim's own firmware-update protocol on 0x331F (sim/README.md): control frames begin with
// these four bytes and have an exact length; every other write is firmware data.
inline constexpr uint8_t kOtaMagic[4] = {'Q', '5', 'U', 'P'};
// The wallpaper upload uses the same frames with its own ops; its end carries a CRC-32 of the data.
enum class OtaOp : uint8_t {
  Start = 0x01,
  End = 0x02,
  Query = 0x03,
  VersionQuery = 0x04,
  WallpaperStart = 0x11,
  WallpaperEnd = 0x12,
  WallpaperQuery = 0x13,
  WallpaperInfo = 0x14,
  Status = 0x81,
  Result = 0x82,
  Version = 0x84,
  WallpaperStatus = 0x91,
  WallpaperResult = 0x92,
  WallpaperHeld = 0x94,
};
enum class OtaResult : uint8_t { Success = 0, SizeMismatch = 1, NotStarted = 2, BadChecksum = 3 };

// The only wallpaper the device takes: 240 × 112 RGBA (premultiplied alpha), rows top to bottom.
inline constexpr uint32_t kWallpaperWidth = 240;
inline constexpr uint32_t kWallpaperHeight = 112;
inline constexpr uint32_t kWallpaperBytes = kWallpaperWidth * kWallpaperHeight * 4;

// CRC-32 as zlib and PNG compute it.
uint32_t Crc32(std::span<const uint8_t> bytes);

// "0000xxxx-0000-1000-8000-00805f9b34fb" for a 16-bit UUID.
std::string FullUuid(uint16_t shortUuid);
// "QL_Q5-" and the suffix as four upper-case hexadecimal digits.
std::string Q5Name(uint16_t suffix);

class Q5Behaviour {
 public:
  // `firmwareVersion`: what a version query is answered with (at most 32 bytes are sent).
  explicit Q5Behaviour(uint8_t batteryLevel = 100, std::string firmwareVersion = "1.0.0")
      : battery_(batteryLevel), version_(std::move(firmwareVersion)) {}

  // The notification that answers a write to the characteristic `code`, if any. 0x1F1F: the
  // written bytes, unchanged. 0x331F: a control frame is answered with a status or result frame;
  // firmware data with the number of data bytes received in this update so far (this write
  // included), four bytes little-endian.
  std::optional<std::vector<uint8_t>> OnWrite(uint16_t code, std::span<const uint8_t> value);
  // Battery level in percent.
  uint8_t BatteryLevel() const { return battery_; }
  // One step of the slow discharge: one percent down, never below 1 (the device would be off).
  // Returns whether the level changed.
  bool Discharge();
  // The last wallpaper whose upload ended with a matching size and checksum, and how many have.
  const std::vector<uint8_t>& Wallpaper() const { return wallpaper_; }
  unsigned WallpapersReceived() const { return wallpapersReceived_; }

 private:
  std::vector<uint8_t> OtaFrame(OtaOp op, std::initializer_list<uint8_t> head) const;
  std::vector<uint8_t> WallpaperFrame(OtaOp op, std::initializer_list<uint8_t> head) const;
  std::vector<uint8_t> EndWallpaper(uint32_t checksum);

  // The update survives a lost link, so that a client can resume it; Start or End begin anew.
  uint32_t otaExpected_ = 0;  // 0: no update started
  uint32_t otaReceived_ = 0;
  // A wallpaper upload in progress takes the data writes; either start forgets the other transfer.
  bool wallpaperOpen_ = false;
  uint32_t wallpaperReceived_ = 0;
  std::vector<uint8_t> incoming_;
  std::vector<uint8_t> wallpaper_;
  unsigned wallpapersReceived_ = 0;
  uint8_t battery_;
  std::string version_;
};

}  // namespace pandrel::sim
