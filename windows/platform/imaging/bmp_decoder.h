// Windows bitmaps, read in place from the file's bytes: uncompressed 1, 4, 8, 16, 24 and 32 bits
// per pixel, with palettes and bit-field masks. libvips reads BMP only through ImageMagick, whose
// loaders we keep closed.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/imaging/area_resampler.h"

namespace pandrel::platform::imaging {

class BmpDecoder {
 public:
  // Checks the headers and that every row is there; throws ImagingError.
  explicit BmpDecoder(std::span<const uint8_t> file);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  PixelLayout layout() const { return alphaMask_ ? PixelLayout::kRgba : PixelLayout::kRgb; }

  // Row y, counted from the top, pixels [first, first + count) in layout(), into out.
  void ReadRow(uint32_t y, uint32_t first, uint32_t count, uint8_t* out) const;

 private:
  struct Channel {
    uint32_t mask = 0;
    uint32_t shift = 0;
    uint32_t max = 0;
    uint8_t Value(uint32_t pixel) const;
  };
  static Channel MakeChannel(uint32_t mask);

  std::span<const uint8_t> file_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool topDown_ = false;
  uint32_t bitsPerPixel_ = 0;
  size_t pixelsAt_ = 0;
  size_t stride_ = 0;
  std::vector<uint8_t> palette_;  // RGB triples
  Channel red_, green_, blue_;
  uint32_t alphaMask_ = 0;
  Channel alpha_;
};

// A whole BMP file made into the wallpaper (240 x 112 RGBA); throws ImagingError.
std::vector<uint8_t> ConvertBmp(std::span<const uint8_t> file, const std::stop_token& stop);

}  // namespace pandrel::platform::imaging
