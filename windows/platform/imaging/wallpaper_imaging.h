// Wallpaper imaging on Linux: JPEG streamed through libjpeg-turbo at a reduced decoding scale,
// still WebP through libwebp, BMP read in place, PNG, GIF and animated WebP through libvips; scaled
// and cut by AreaResampler, colour-managed with Little CMS. The decoder is chosen by the file's
// signature.
#pragma once

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {

class WallpaperImagingService : public WallpaperImaging {
 public:
  WallpaperImagingService();  // starts libvips once per process; throws ImagingError if it cannot
  std::vector<uint8_t> ConvertToWallpaper(const std::string& path, std::stop_token stop) override;
};

}  // namespace pandrel::platform::imaging
