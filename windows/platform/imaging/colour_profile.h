// Colour profiles to sRGB with Little CMS (Linux).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/imaging/wallpaper_pixels.h"

namespace pandrel::platform::imaging {

struct ColourSource {
  std::span<const uint8_t> iccProfile;  // empty: sRGB
  bool invertedCmyk = false;            // Adobe CMYK JPEG, stored inverted
};

// The conversion of the picture's colours to sRGB, or null when they are sRGB already (no profile,
// or one that does not fit the pixels, which is then ignored as a broken tag is). Throws
// ImagingError for CMYK pixels whose profile cannot be used.
std::unique_ptr<SrgbConversion> ConversionToSrgb(PixelLayout layout, const ColourSource& colour);

}  // namespace pandrel::platform::imaging
