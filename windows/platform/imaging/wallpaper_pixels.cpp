/*
 * Maps between the picture as stored and as shown, and turns resampled floats into the final
 * bytes. PlanWallpaper works out the cut in shown orientation and translates it to stored
 * coordinates, so decoders can work without rotating. FinishWallpaper takes the pixels of that
 * cut, applies the colour conversion and turns them upright last, using the same StoredPoint
 * mapping as the plan.
 */
#include "platform/imaging/wallpaper_pixels.h"

#include <algorithm>
#include <cmath>

#include "platform/imaging/wallpaper_geometry.h"
#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

// Orientations 5 to 8 show the stored columns as rows, so width and height trade places.
bool SwapsAxes(int orientation) { return orientation >= 5; }

struct Point {
  uint32_t x, y;
};

// Where the shown pixel (x, y) lies in the stored picture of size width x height.
Point StoredPoint(int orientation, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  // With orientation 6 and a stored size of 100 x 50, the shown top left (0, 0) is stored at (0,
  // 49). The subtractions are unsigned, so (x, y) must lie inside the shown picture.
  switch (orientation) {
    case 2:
      return {width - 1 - x, y};
    case 3:
      return {width - 1 - x, height - 1 - y};
    case 4:
      return {x, height - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {y, height - 1 - x};
    case 7:
      return {width - 1 - y, height - 1 - x};
    case 8:
      return {width - 1 - y, x};
    default:
      return {x, y};
  }
}

// Clamping comes before the cast, which would be undefined out of range; adding 0.5 rounds, so
// 127.5 becomes 128 and 255 stays 255.
uint8_t ToByte(float v) { return static_cast<uint8_t>(std::min(std::max(v, 0.0f), 255.0f) + 0.5f); }

}  // namespace

// For a stored 4000 x 3000 with orientation 6, the shown 3000 x 4000 scales to 240 x 320 with its
// cut at (0, 104). Back in stored terms that is 320 x 240, with corners (104, 239) and (215, 0),
// so the crop is 112 x 240 at (104, 0).
WallpaperPlan PlanWallpaper(uint32_t storedWidth, uint32_t storedHeight, int orientation) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool swap = SwapsAxes(orientation);
  const WallpaperGeometry g = swap ? ComputeWallpaperGeometry(storedHeight, storedWidth)
                                   : ComputeWallpaperGeometry(storedWidth, storedHeight);
  const uint32_t width = swap ? g.scaledHeight : g.scaledWidth;
  const uint32_t height = swap ? g.scaledWidth : g.scaledHeight;
  const Point a = StoredPoint(orientation, width, height, g.cropX, g.cropY);
  const Point b = StoredPoint(orientation, width, height, g.cropX + kWallpaperWidth - 1,
                              g.cropY + kWallpaperHeight - 1);
  // A turn or mirroring can swap which corner comes first, hence the minimum and the absolute
  // difference; the corners are inclusive, hence + 1.
  const PixelRect crop{std::min(a.x, b.x), std::min(a.y, b.y),
                       (a.x > b.x ? a.x - b.x : b.x - a.x) + 1,
                       (a.y > b.y ? a.y - b.y : b.y - a.y) + 1};
  return {orientation, width, height, crop, g.cropX, g.cropY};
}

std::vector<uint8_t> FinishWallpaper(const std::vector<float>& pixels, PixelLayout layout,
                                     const WallpaperPlan& plan, const SrgbConversion* toSrgb) {
  const uint32_t channels = ChannelCount(layout);
  const size_t count = size_t{plan.crop.width} * plan.crop.height;
  // Premultiplied RGBA in stored orientation.
  std::vector<uint8_t> rgba(count * 4);
  if (toSrgb) {
    const uint32_t inputChannels = toSrgb->InputChannels();
    // Profiles describe straight colours: undo the alpha weighting, convert, weight again.
    std::vector<uint8_t> in(count * inputChannels);
    std::vector<uint8_t> alpha(count, 255);
    for (size_t i = 0; i < count; ++i) {
      const float* p = &pixels[i * channels];
      float k = 1;
      if (layout == PixelLayout::kRgba) {
        alpha[i] = ToByte(p[3]);
        // Colour 64 under alpha 128 becomes 64 x 255 / 128 = 127.5, stored as 128. Fully
        // transparent pixels get factor 0, which avoids dividing by zero.
        k = p[3] > 0 ? 255 / p[3] : 0;
      }
      for (uint32_t c = 0; c < inputChannels; ++c) in[i * inputChannels + c] = ToByte(p[c] * k);
    }
    std::vector<uint8_t> rgb(count * 3);
    toSrgb->Convert(in.data(), rgb.data(), count);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t a = alpha[i];
      // Adding 127 before dividing by 255 rounds to the nearest value.
      for (int c = 0; c < 3; ++c)
        rgba[i * 4 + c] = static_cast<uint8_t>((rgb[i * 3 + c] * a + 127) / 255);
      rgba[i * 4 + 3] = static_cast<uint8_t>(a);
    }
  } else {
    // Raw pointers: byte stores could alias the vectors' own, which would be reloaded every time.
    const float* p = pixels.data();
    uint8_t* q = rgba.data();
    if (layout == PixelLayout::kGray) {
      for (size_t i = 0; i < count; ++i, q += 4) {
        q[0] = q[1] = q[2] = ToByte(p[i]);
        q[3] = 255;
      }
    } else if (layout == PixelLayout::kRgb) {
      for (size_t i = 0; i < count; ++i, p += 3, q += 4) {
        q[0] = ToByte(p[0]);
        q[1] = ToByte(p[1]);
        q[2] = ToByte(p[2]);
        q[3] = 255;
      }
    } else {
      for (size_t i = 0; i < count * 4; ++i) q[i] = ToByte(p[i]);  // premultiplied already
    }
  }
  // Without a turn the cut is already 240 x 112 in shown order.
  if (plan.orientation == 1) return rgba;
  std::vector<uint8_t> out(size_t{kWallpaperWidth} * kWallpaperHeight * 4);
  for (uint32_t y = 0; y < kWallpaperHeight; ++y) {
    for (uint32_t x = 0; x < kWallpaperWidth; ++x) {
      const Point p = StoredPoint(plan.orientation, plan.scaledWidth, plan.scaledHeight,
                                  plan.shownX + x, plan.shownY + y);
      // StoredPoint answers in the whole scaled picture, while rgba holds only the cut, so the
      // crop's origin is subtracted. In the orientation 6 example, shown (0, 0) is stored at (104,
      // 239), which is row 239, column 0 of the cut.
      const size_t from = (size_t{p.y - plan.crop.y} * plan.crop.width + (p.x - plan.crop.x)) * 4;
      std::copy_n(&rgba[from], 4, &out[(size_t{y} * kWallpaperWidth + x) * 4]);
    }
  }
  return out;
}

}  // namespace pandrel::platform::imaging
