/*
 * Checks shared by the picture converters: telling the format by its first bytes, refusing costly
 * pictures, and stopping on request. The last two report through ImagingError.
 */
#include "platform/imaging/image_format.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {

Format DetectFormat(std::span<const uint8_t> d) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return d.size() >= at + magic.size() &&
           std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return Format::kJpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (starts("RIFF") && starts("WEBP", 8)) return Format::kWebp;
  if (starts("BM")) return Format::kBmp;
  return Format::kUnknown;
}

// Only decodedPixels and bytes are tested; width and height just fill the message.
void CheckCost(uint32_t width, uint32_t height, uint64_t decodedPixels, uint64_t bytes) {
  if (decodedPixels > kMaxDecodedPixels || bytes > kMaxDecodingBytes) {
    throw ImagingError("The picture is too large to convert (" + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels)");
  }
}

// Stopping takes effect only where this is called, as ConvertBmp does before each row.
void ThrowIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ImagingError("The conversion was stopped");
}

}  // namespace pandrel::platform::imaging
