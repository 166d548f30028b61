// JPEG through libjpeg-turbo, streamed from the file and decoded at the smallest of its 1/2, 1/4,
// 1/8 scales that still covers the size it is wanted at. Rows come one at a time, so decoding stops
// after the last row the wallpaper needs and a large photo is never held whole, nor its file.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/imaging/area_resampler.h"

namespace pandrel::platform::imaging {

// The largest of 1, 2, 4, 8 by which width x height can be divided (rounding up, as the decoder
// does) and still cover minWidth x minHeight.
uint32_t JpegScaleDenominator(uint32_t width, uint32_t height, uint32_t minWidth,
                              uint32_t minHeight);
uint32_t JpegScaledSize(uint32_t size, uint32_t denominator);

class JpegDecoder {
 public:
  // Reads the headers from fd (left open, owned by the caller); throws ImagingError. The decoder
  // fails rather than take more than memoryLimit bytes, and soon after `stop` is requested (also
  // inside Start, which reads every scan of a progressive file).
  JpegDecoder(int fd, uint64_t memoryLimit, std::stop_token stop);
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  int orientation() const;  // EXIF, 1 when absent
  const std::vector<uint8_t>& iccProfile() const;
  bool invertedCmyk() const;   // CMYK as Adobe writes it
  PixelLayout layout() const;  // grey, RGB or CMYK, as the file holds it
  // What the decoder holds besides rows: all coefficients for progressive or multi-scan files.
  uint64_t bufferBytes() const;

  // Starts decoding at 1/denominator of the size; rows then come top to bottom.
  void Start(uint32_t denominator);
  uint32_t outputWidth() const;
  uint32_t outputHeight() const;
  // The next row, ChannelCount(layout()) bytes per pixel. A truncated file fails here.
  const uint8_t* NextRow();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pandrel::platform::imaging
