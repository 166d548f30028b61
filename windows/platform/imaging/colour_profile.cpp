/*
 * Builds a Little CMS transform from a picture's colours to 8-bit sRGB and wraps it as an
 * SrgbConversion. ConversionToSrgb picks the source profile and pixel format from the layout and
 * the profile's own colour space. CMYK must always be converted, so it falls back to a default
 * profile and throws if that fails; for the other layouts a profile that does not fit yields null.
 */
#include "platform/imaging/colour_profile.h"

#include <lcms2.h>
#include <vips/vips.h>

#include <utility>

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// Null stands both for no profile and for bytes that Little CMS cannot open, so callers treat them
// alike.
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
  // Little CMS works from its own copy of the memory, so the blob can be released before the
  // profile is used.
  vips_area_unref(VIPS_AREA(blob));
  return profile;
}

class LcmsConversion final : public SrgbConversion {
 public:
  LcmsConversion(Transform transform, uint32_t inputChannels)
      : transform_(std::move(transform)), inputChannels_(inputChannels) {}
  uint32_t InputChannels() const override { return inputChannels_; }
  // Reads count * InputChannels() bytes and writes count * 3. The input must be packed to
  // InputChannels(), which can be fewer than the layout has.
  void Convert(const uint8_t* in, uint8_t* rgb, size_t count) const override {
    cmsDoTransform(transform_.get(), in, rgb, static_cast<cmsUInt32Number>(count));
  }

 private:
  Transform transform_;
  uint32_t inputChannels_;
};

}  // namespace

std::unique_ptr<SrgbConversion> ConversionToSrgb(PixelLayout layout, const ColourSource& colour) {
  uint32_t inputChannels = 0;
  Profile profile = OpenProfile(colour.iccProfile);
  const cmsColorSpaceSignature space = profile ? cmsGetColorSpace(profile.get()) : cmsSigRgbData;
  cmsUInt32Number format = 0;
  if (layout == PixelLayout::kCmyk) {
    if (!profile || space != cmsSigCmykData) profile = DefaultCmykProfile();
    // The reversed format reads 255 as no ink, where the plain one reads it as full ink.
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
  // Both profiles are closed on return; the transform does not need them once it is created.
  Profile srgb(cmsCreate_sRGBProfile());
  Transform transform(cmsCreateTransform(profile.get(), format, srgb.get(), TYPE_RGB_8,
                                         INTENT_RELATIVE_COLORIMETRIC, 0));
  if (!transform && layout == PixelLayout::kCmyk)
    throw ImagingError("The picture's CMYK colour profile cannot be used");
  if (!transform) return nullptr;
  return std::make_unique<LcmsConversion>(std::move(transform), inputChannels);
}

}  // namespace pandrel::platform::imaging
