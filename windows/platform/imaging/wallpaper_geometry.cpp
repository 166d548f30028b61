/*
 * Scales by the larger of the two side ratios so that both sides cover the wallpaper, then splits
 * the surplus evenly.
 */
#include "platform/imaging/wallpaper_geometry.h"

#include <algorithm>
#include <cmath>

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {

WallpaperGeometry ComputeWallpaperGeometry(uint32_t w, uint32_t h) {
  const double width = w;
  const double height = h;
  // For 4000 x 3000 the ratios are 0.0373 and 0.06; 0.06 gives 240 x 180, cut at (0, 34).
  const double s = std::max(kWallpaperHeight / height, kWallpaperWidth / width);
  // std::round takes halves away from zero.
  const auto scaledWidth = std::max(static_cast<uint32_t>(std::round(width * s)), kWallpaperWidth);
  const auto scaledHeight =
      std::max(static_cast<uint32_t>(std::round(height * s)), kWallpaperHeight);
  return {scaledWidth, scaledHeight, (scaledWidth - kWallpaperWidth) / 2,
          (scaledHeight - kWallpaperHeight) / 2};
}

}  // namespace pandrel::platform::imaging
