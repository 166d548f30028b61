// Still WebP pictures through libwebp directly: its decoder threads, and (for opaque pictures) its
// own area-averaging scaler straight to the wallpaper's scaled size. Animations go through libvips.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/imaging/area_resampler.h"

namespace pandrel::platform::imaging {

class WebpDecoder {
 public:
  // Reads the headers and metadata; throws ImagingError.
  explicit WebpDecoder(std::span<const uint8_t> file);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool animated() const { return animated_; }
  int orientation() const { return orientation_; }
  const std::vector<uint8_t>& iccProfile() const { return icc_; }
  PixelLayout layout() const { return alpha_ ? PixelLayout::kRgba : PixelLayout::kRgb; }

  // The whole picture at width x height (reduced by libwebp when smaller), rows top to bottom.
  // Decoded a piece of the file at a time, so that it fails soon after `stop` is requested.
  std::vector<uint8_t> Decode(uint32_t width, uint32_t height, const std::stop_token& stop) const;

 private:
  std::span<const uint8_t> file_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool alpha_ = false;
  bool animated_ = false;
  int orientation_ = 1;
  std::vector<uint8_t> icc_;
};

}  // namespace pandrel::platform::imaging
