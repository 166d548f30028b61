// Scales a picture to a given size and keeps one rectangle of the result, taking the input one row
// at a time, top to bottom, so that only the rows and columns the rectangle needs are touched.
#pragma once

#include <cstdint>
#include <vector>

namespace pandrel::platform::imaging {

enum class PixelLayout { kGray, kRgb, kRgba, kCmyk };

constexpr uint32_t ChannelCount(PixelLayout layout) {
  return layout == PixelLayout::kGray ? 1 : layout == PixelLayout::kRgb ? 3 : 4;
}

struct PixelRect {
  uint32_t x, y, width, height;
};

// Reductions average areas: each output pixel is the mean of the input area it covers, so large
// reductions do not alias. Enlargements interpolate linearly between pixel centres; scale 1 copies.
// With alpha, colours are weighted by it: the result is premultiplied.
class AreaResampler {
 public:
  // crop lies inside scaledWidth x scaledHeight.
  AreaResampler(uint32_t inWidth, uint32_t inHeight, PixelLayout layout, uint32_t scaledWidth,
                uint32_t scaledHeight, PixelRect crop);

  // The input rows [FirstRow, EndRow) and columns [FirstColumn, EndColumn) that the crop needs.
  uint32_t FirstRow() const { return rows_.inFirst; }
  uint32_t EndRow() const { return rows_.inEnd; }
  uint32_t FirstColumn() const { return columns_.inFirst; }
  uint32_t EndColumn() const { return columns_.inEnd; }

  // The next input row, from FirstRow on; pixels points at its pixel in column FirstColumn.
  void AddRow(const uint8_t* pixels);

  // The crop, row by row: ChannelCount(layout) floats from 0 to 255 per pixel. Call after the
  // last row.
  std::vector<float> Result() const;

 private:
  // The input positions and weights behind each output position along one axis.
  struct Taps {
    std::vector<uint32_t> first;   // per output position: its first input position
    std::vector<uint32_t> count;   // how many follow
    std::vector<uint32_t> offset;  // where its weights start in weight
    std::vector<float> weight;
    uint32_t inFirst = 0;
    uint32_t inEnd = 0;
  };
  static Taps ComputeTaps(uint32_t inSize, uint32_t scaledSize, uint32_t cropFirst,
                          uint32_t cropSize);

  PixelLayout layout_;
  uint32_t channels_;
  PixelRect crop_;
  Taps columns_;
  Taps rows_;
  uint32_t nextRow_;           // input row that AddRow receives next
  uint32_t firstOpenRow_ = 0;  // first output row that may still receive input
  std::vector<float> line_;    // the current input row as floats, premultiplied
  std::vector<float> sums_;    // per output row, the weighted sum of its input rows
};

}  // namespace pandrel::platform::imaging
