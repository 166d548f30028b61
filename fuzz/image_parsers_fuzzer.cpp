// The parsers of our own that read picked files: the BMP reader never reads outside the file and
// the EXIF reader always answers a valid orientation.
#include <cstdint>
#include <vector>

#include "platform/imaging/bmp_decoder.h"
#include "platform/imaging/exif_orientation.h"
#include "platform/platform_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const int orientation = pandrel::platform::imaging::ExifOrientation(bytes);
  if (orientation < 1 || orientation > 8) __builtin_trap();
  try {
    const pandrel::platform::imaging::BmpDecoder bmp(bytes);
    if (uint64_t{bmp.width()} * bmp.height() > 1'000'000) return 0;  // valid, just slow to walk
    std::vector<uint8_t> row(size_t{bmp.width()} *
                             pandrel::platform::imaging::ChannelCount(bmp.layout()));
    for (uint32_t y = 0; y < bmp.height(); ++y) bmp.ReadRow(y, 0, bmp.width(), row.data());
  } catch (const pandrel::platform::ImagingError&) {
  }
  return 0;
}
