// Where a picture of stored size w x h lands in the wallpaper: scaled to cover 240 x 112 with its
// aspect ratio kept, then cut around its centre.
#pragma once

#include <cstdint>

namespace pandrel::platform::imaging {

struct WallpaperGeometry {
  uint32_t scaledWidth;   // W
  uint32_t scaledHeight;  // H
  uint32_t cropX;         // X of the 240 x 112 cut inside W x H
  uint32_t cropY;         // Y
  bool operator==(const WallpaperGeometry&) const = default;
};

// w and h are at least 1.
WallpaperGeometry ComputeWallpaperGeometry(uint32_t w, uint32_t h);

}  // namespace pandrel::platform::imaging
