/*
 * Resampling is split in two passes. The constructor turns each axis into a table of input
 * positions and weights. AddRow then does the vertical pass as rows arrive, adding each to the
 * output rows it touches in sums_, so no input picture is kept. Result does the horizontal pass
 * over those sums. Rows must come in order from FirstRow to EndRow, since AddRow only counts them.
 */
#include "platform/imaging/area_resampler.h"

#include <algorithm>
#include <cmath>

namespace pandrel::platform::imaging {

// Gives each output position of the crop a run of consecutive input positions with weights.
// Positions and run ends never decrease with j, which AddRow's early exits rely on. cropSize must
// not be 0, as the end reads the first and last entry.
AreaResampler::Taps AreaResampler::ComputeTaps(uint32_t inSize, uint32_t scaledSize,
                                               uint32_t cropFirst, uint32_t cropSize) {
  Taps taps;
  const double step = static_cast<double>(inSize) / scaledSize;  // input pixels per output pixel
  auto add = [&](uint32_t first, const std::vector<double>& weights) {
    taps.first.push_back(first);
    taps.count.push_back(static_cast<uint32_t>(weights.size()));
    taps.offset.push_back(static_cast<uint32_t>(taps.weight.size()));
    double total = 0;
    for (double w : weights) total += w;
    // Dividing by the total makes the weights sum to 1, so a flat colour keeps its value.
    for (double w : weights) taps.weight.push_back(static_cast<float>(w / total));
  };
  std::vector<double> weights;
  for (uint32_t j = cropFirst; j < cropFirst + cropSize; ++j) {
    weights.clear();
    if (step > 1) {
      // The input interval [lo, hi) that output pixel j covers, each input pixel weighted by its
      // overlap.
      const double lo = j * step;
      const double hi = std::min((j + 1) * step, static_cast<double>(inSize));
      const auto first = static_cast<uint32_t>(lo);
      const auto end = std::min(static_cast<uint32_t>(std::ceil(hi)), inSize);
      for (uint32_t i = first; i < end; ++i)
        weights.push_back(std::min(hi, i + 1.0) - std::max(lo, double(i)));
      add(first, weights);
    } else {
      // Pixel centres line up: output centre j + 0.5 sits at input position (j + 0.5) * step.
      const double u = std::max((j + 0.5) * step - 0.5, 0.0);
      const auto first = std::min(static_cast<uint32_t>(u), inSize - 1);
      const double t = u - first;
      if (t == 0 || first + 1 >= inSize) {
        add(first, {1.0});
      } else {
        add(first, {1.0 - t, t});
      }
    }
  }
  taps.inFirst = taps.first.front();
  taps.inEnd = taps.first.back() + taps.count.back();
  return taps;
}

// The initialisers depend on the order in which the members are declared: line_ needs columns_ and
// channels_, and sums_ needs the size of line_.
AreaResampler::AreaResampler(uint32_t inWidth, uint32_t inHeight, PixelLayout layout,
                             uint32_t scaledWidth, uint32_t scaledHeight, PixelRect crop)
    : layout_(layout),
      channels_(ChannelCount(layout)),
      crop_(crop),
      columns_(ComputeTaps(inWidth, scaledWidth, crop.x, crop.width)),
      rows_(ComputeTaps(inHeight, scaledHeight, crop.y, crop.height)),
      nextRow_(rows_.inFirst),
      line_(size_t{columns_.inEnd - columns_.inFirst} * channels_),
      sums_(size_t{crop.height} * line_.size()) {}

void AreaResampler::AddRow(const uint8_t* pixels) {
  const size_t n = line_.size();
  float* line = line_.data();
  if (layout_ == PixelLayout::kRgba) {
    for (size_t i = 0; i < n; i += 4) {
      const float a = pixels[i + 3];
      const float k = a * (1.0f / 255.0f);
      // Weighting by alpha keeps the colour of transparent pixels out of the averages: red 200 at
      // alpha 128 counts as about 100.4. CMYK also has four channels but takes the plain branch.
      line[i] = pixels[i] * k;
      line[i + 1] = pixels[i + 1] * k;
      line[i + 2] = pixels[i + 2] * k;
      line[i + 3] = a;
    }
  } else {
    for (size_t i = 0; i < n; ++i) line[i] = pixels[i];
  }
  const uint32_t y = nextRow_++;
  while (firstOpenRow_ < crop_.height &&
         rows_.first[firstOpenRow_] + rows_.count[firstOpenRow_] <= y) {
    ++firstOpenRow_;
  }
  // One input row can feed several output rows: reducing 10 rows to 4, row 2 goes to outputs 0 and
  // 1, with weight 0.2 each.
  for (uint32_t j = firstOpenRow_; j < crop_.height && rows_.first[j] <= y; ++j) {
    const float w = rows_.weight[rows_.offset[j] + (y - rows_.first[j])];
    float* sum = sums_.data() + j * n;
    for (size_t i = 0; i < n; ++i) sum[i] += w * line[i];
  }
}

namespace {

// The horizontal pass over the summed rows, unrolled for each channel count.
template <uint32_t C>
void ResampleRows(const float* sums, size_t sumWidth, uint32_t rows, uint32_t width,
                  uint32_t inFirst, const uint32_t* first, const uint32_t* count,
                  const uint32_t* offset, const float* weight, float* out) {
  for (uint32_t j = 0; j < rows; ++j) {
    const float* sum = sums + j * sumWidth;
    for (uint32_t x = 0; x < width; ++x, out += C) {
      // The summed rows start at input column inFirst, not at 0, hence the subtraction.
      const float* in = sum + size_t{first[x] - inFirst} * C;
      const float* w = weight + offset[x];
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (uint32_t t = 0, n = count[x]; t < n; ++t, in += C) {
        const float wt = w[t];
        a0 += wt * in[0];
        if constexpr (C > 1) {
          a1 += wt * in[1];
          a2 += wt * in[2];
        }
        if constexpr (C > 3) a3 += wt * in[3];
      }
      out[0] = a0;
      if constexpr (C > 1) {
        out[1] = a1;
        out[2] = a2;
      }
      if constexpr (C > 3) out[3] = a3;
    }
  }
}

}  // namespace

std::vector<float> AreaResampler::Result() const {
  std::vector<float> out(size_t{crop_.width} * crop_.height * channels_);
  const auto run = [&](auto pass) {
    pass(sums_.data(), line_.size(), crop_.height, crop_.width, columns_.inFirst,
         columns_.first.data(), columns_.count.data(), columns_.offset.data(),
         columns_.weight.data(), out.data());
  };
  switch (channels_) {
    case 1:
      run(ResampleRows<1>);
      break;
    case 3:
      run(ResampleRows<3>);
      break;
    // RGBA and CMYK both have four channels.
    default:
      run(ResampleRows<4>);
      break;
  }
  return out;
}

}  // namespace pandrel::platform::imaging
