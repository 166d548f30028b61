// Wallpaper imaging on Linux: JPEG streamed through libjpeg-turbo at a reduced decoding scale,
// still WebP through libwebp, BMP read in place, PNG, GIF and animated WebP through libvips; scaled
// and cut by AreaResampler, colour-managed with Little CMS. The decoder is chosen by the file's
// signature.
#pragma once

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {

// Pictures are refused before decoding when they would cost more than these.
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;
inline constexpr uint64_t kMaxDecodedPixels = 50'000'000;    // at the scale decoded
inline constexpr uint64_t kMaxDecodingBytes = 384ull << 20;  // the file plus the decoder's buffers

class WallpaperImagingService : public WallpaperImaging {
 public:
  WallpaperImagingService();  // starts libvips once per process; throws ImagingError if it cannot
  std::vector<uint8_t> ConvertToWallpaper(const std::string& path, std::stop_token stop) override;
};

}  // namespace pandrel::platform::imaging
