// JPEG through libjpeg-turbo's TurboJPEG API, decoded at the smallest of its 1/2, 1/4, 1/8 scales
// that still covers the size it is wanted at. The markers that TurboJPEG does not report (EXIF
// orientation, ICC profile, Adobe, progressive scans) are read here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "area_resampler.h"

namespace platform {

struct JpegHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int orientation = 1;
  std::vector<uint8_t> iccProfile;
  bool adobe = false;          // an Adobe marker: CMYK is stored inverted
  bool bufferedScans = false;  // progressive or several scans: the decoder keeps every coefficient
  uint64_t coefficientBytes = 0;
};

// Throws ImagingError for data that is not a JPEG it can read.
JpegHeader ReadJpegHeader(std::span<const uint8_t> data);

// The largest of 1, 2, 4, 8 by which width x height can be divided and still cover
// minWidth x minHeight.
uint32_t JpegScaleDenominator(uint32_t width, uint32_t height, uint32_t minWidth, uint32_t minHeight);

struct DecodedJpeg {
  uint32_t width;
  uint32_t height;
  PixelLayout layout;  // grey, RGB or CMYK, as the file holds it
  std::vector<uint8_t> pixels;
};

// The size the decoder gives at that scale.
uint32_t JpegScaledSize(uint32_t size, uint32_t denominator);

// Throws ImagingError with TurboJPEG's text; a truncated file fails, other warnings do not.
DecodedJpeg DecodeJpeg(std::span<const uint8_t> data, uint32_t denominator);

}  // namespace platform
