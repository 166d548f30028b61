/*
 * Finds the orientation by walking the file's structures in place, with bounds checked before each
 * read. JpegExifOrientation steps from segment to segment and hands the first Exif payload to
 * ExifOrientation, which searches the first TIFF directory. Whatever cannot be read gives 1.
 */
#include "platform/imaging/exif_orientation.h"

#include <cstring>

namespace pandrel::platform::imaging {

int ExifOrientation(std::span<const uint8_t> exif) {
  // Offsets inside the TIFF data count from its byte-order mark, so the prefix has to go first.
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 8) return 1;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  const uint32_t ifd = u32(4);
  if (ifd > exif.size() - 2) return 1;
  const uint32_t entries = u16(ifd);
  for (uint32_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with ifd at 8 they start at 10, 22, 34.
    const size_t entry = size_t{ifd} + 2 + size_t{i} * 12;
    if (entry + 12 > exif.size()) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {  // Orientation, SHORT
      const uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

int JpegExifOrientation(std::span<const uint8_t> jpeg) {
  size_t at = 2;  // after SOI
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the image data, or its end
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) break;
    const auto payload = jpeg.subspan(at + 4, length - 2);
    if (marker == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
      return ExifOrientation(payload);
    // The length includes its own two bytes but not the marker: a length of 16 means 14 bytes of
    // payload and the next marker 18 bytes on.
    at += 2 + length;
  }
  return 1;
}

}  // namespace pandrel::platform::imaging
