#include "platform/imaging/wallpaper_pixels.h"

#include <lcms2.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/imaging/wallpaper_geometry.h"
#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

bool SwapsAxes(int orientation) { return orientation >= 5; }

struct Point {
  uint32_t x, y;
};

// Where the shown pixel (x, y) lies in the stored picture of size width x height.
Point StoredPoint(int orientation, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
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

uint8_t ToByte(float v) { return static_cast<uint8_t>(std::min(std::max(v, 0.0f), 255.0f) + 0.5f); }

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

Profile OpenProfile(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

// The CMYK profile that libvips assumes for CMYK pictures that carry none.
Profile DefaultCmykProfile() {
  VipsBlob* blob = nullptr;
  if (vips_profile_load("cmyk", &blob, nullptr) != 0 || blob == nullptr) {
    vips_error_clear();
    throw ImagingError("No CMYK colour profile available for a CMYK picture without one");
  }
  size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  Profile profile(cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(size)));
  vips_area_unref(VIPS_AREA(blob));
  return profile;
}

// A transform from the picture's colours to sRGB (8-bit RGB out), or none when they are sRGB
// already (no profile, or one that does not fit the pixels, which is then ignored as a broken tag
// is). inputChannels tells how many of the picture's channels the transform reads.
Transform TransformToSrgb(PixelLayout layout, const ColourSource& colour, uint32_t& inputChannels) {
  Profile profile = OpenProfile(colour.iccProfile);
  const cmsColorSpaceSignature space = profile ? cmsGetColorSpace(profile.get()) : cmsSigRgbData;
  cmsUInt32Number format = 0;
  if (layout == PixelLayout::kCmyk) {
    if (!profile || space != cmsSigCmykData) profile = DefaultCmykProfile();
    format = colour.invertedCmyk ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
    inputChannels = 4;
  } else if (!profile) {
    return nullptr;
  } else if (space == cmsSigGrayData) {
    format = TYPE_GRAY_8;  // grey pixels, or grey ones widened to RGB: their first channel
    inputChannels = 1;
  } else if (space == cmsSigRgbData && layout != PixelLayout::kGray) {
    format = TYPE_RGB_8;
    inputChannels = 3;
  } else {
    return nullptr;
  }
  Profile srgb(cmsCreate_sRGBProfile());
  Transform transform(cmsCreateTransform(profile.get(), format, srgb.get(), TYPE_RGB_8,
                                         INTENT_RELATIVE_COLORIMETRIC, 0));
  if (!transform && layout == PixelLayout::kCmyk)
    throw ImagingError("The picture's CMYK colour profile cannot be used");
  return transform;
}

}  // namespace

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
  const PixelRect crop{std::min(a.x, b.x), std::min(a.y, b.y),
                       (a.x > b.x ? a.x - b.x : b.x - a.x) + 1,
                       (a.y > b.y ? a.y - b.y : b.y - a.y) + 1};
  return {orientation, width, height, crop, g.cropX, g.cropY};
}

std::vector<uint8_t> FinishWallpaper(const std::vector<float>& pixels, PixelLayout layout,
                                     const WallpaperPlan& plan, const ColourSource& colour) {
  const uint32_t channels = ChannelCount(layout);
  const size_t count = size_t{plan.crop.width} * plan.crop.height;
  // Premultiplied RGBA in stored orientation.
  std::vector<uint8_t> rgba(count * 4);
  uint32_t inputChannels = 0;
  if (Transform transform = TransformToSrgb(layout, colour, inputChannels)) {
    // Profiles describe straight colours: undo the alpha weighting, convert, weight again.
    std::vector<uint8_t> in(count * inputChannels);
    std::vector<uint8_t> alpha(count, 255);
    for (size_t i = 0; i < count; ++i) {
      const float* p = &pixels[i * channels];
      float k = 1;
      if (layout == PixelLayout::kRgba) {
        alpha[i] = ToByte(p[3]);
        k = p[3] > 0 ? 255 / p[3] : 0;
      }
      for (uint32_t c = 0; c < inputChannels; ++c) in[i * inputChannels + c] = ToByte(p[c] * k);
    }
    std::vector<uint8_t> rgb(count * 3);
    cmsDoTransform(transform.get(), in.data(), rgb.data(), static_cast<cmsUInt32Number>(count));
    for (size_t i = 0; i < count; ++i) {
      const uint32_t a = alpha[i];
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
  if (plan.orientation == 1) return rgba;
  std::vector<uint8_t> out(size_t{kWallpaperWidth} * kWallpaperHeight * 4);
  for (uint32_t y = 0; y < kWallpaperHeight; ++y) {
    for (uint32_t x = 0; x < kWallpaperWidth; ++x) {
      const Point p = StoredPoint(plan.orientation, plan.scaledWidth, plan.scaledHeight,
                                  plan.shownX + x, plan.shownY + y);
      const size_t from = (size_t{p.y - plan.crop.y} * plan.crop.width + (p.x - plan.crop.x)) * 4;
      std::copy_n(&rgba[from], 4, &out[(size_t{y} * kWallpaperWidth + x) * 4]);
    }
  }
  return out;
}

}  // namespace pandrel::platform::imaging
