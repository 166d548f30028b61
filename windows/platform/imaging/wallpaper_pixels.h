// From a decoded picture's size and EXIF orientation to the final wallpaper pixels: where to scale
// and cut (in the picture's stored orientation), and the colour, alpha and orientation of the
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/imaging/area_resampler.h"

namespace pandrel::platform::imaging {

struct WallpaperPlan {
  int orientation;       // EXIF orientation, 1 to 8
  uint32_t scaledWidth;  // the stored picture scaled, before the cut
  uint32_t scaledHeight;
  PixelRect crop;   // the cut in stored orientation: 240 x 112, or 112 x 240 when turned
  uint32_t shownX;  // the cut's origin in the picture as shown, scaled
  uint32_t shownY;
};

// The geometry is taken from the picture as it is shown, so a picture turned by 90 or 270 degrees
// fills the wallpaper upright, as any other does.
WallpaperPlan PlanWallpaper(uint32_t storedWidth, uint32_t storedHeight, int orientation);

// Turns a picture's straight (not premultiplied) colours into 8-bit sRGB RGB triples.
class SrgbConversion {
 public:
  virtual ~SrgbConversion() = default;
  // How many of the picture's channels it reads per pixel.
  virtual uint32_t InputChannels() const = 0;
  virtual void Convert(const uint8_t* in, uint8_t* rgb, size_t count) const = 0;
};

// pixels: AreaResampler::Result() for plan.crop; toSrgb: null when the colours are sRGB already.
// Returns 240 x 112 premultiplied sRGB RGBA8, rows top to bottom, oriented as shown.
std::vector<uint8_t> FinishWallpaper(const std::vector<float>& pixels, PixelLayout layout,
                                     const WallpaperPlan& plan, const SrgbConversion* toSrgb);

}  // namespace pandrel::platform::imaging
