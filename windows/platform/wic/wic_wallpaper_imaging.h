// Wallpaper imaging on Windows: JPEG, PNG and GIF (first frame), and WebP where the system has a
// codec, decoded by the Windows Imaging Component; BMP read in place as on Linux. Scaled and cut by
// the same AreaResampler, EXIF orientation read from the file's own bytes (WIC's metadata readers
// cannot be relied on), so both systems give the same pixels. Colour profiles are not applied.
#pragma once

#include "platform/platform_services.h"

namespace pandrel::platform::wic {

class WicWallpaperImaging : public WallpaperImaging {
 public:
  // Each call joins the calling thread to COM's multithreaded apartment for its own length.
  std::vector<uint8_t> ConvertToWallpaper(const std::string& path, std::stop_token stop) override;
};

}  // namespace pandrel::platform::wic
