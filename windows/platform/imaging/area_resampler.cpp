#include "area_resampler.h"

#include <algorithm>
#include <cmath>

namespace platform {

AreaResampler::Taps AreaResampler::ComputeTaps(uint32_t inSize, uint32_t scaledSize, uint32_t cropFirst,
                                               uint32_t cropSize) {
  Taps taps;
  const double step = static_cast<double>(inSize) / scaledSize;  // input pixels per output pixel
  auto add = [&](uint32_t first, const std::vector<double>& weights) {
    taps.first.push_back(first);
    taps.count.push_back(static_cast<uint32_t>(weights.size()));
    taps.offset.push_back(static_cast<uint32_t>(taps.weight.size()));
    double total = 0;
    for (double w : weights) total += w;
    for (double w : weights) taps.weight.push_back(static_cast<float>(w / total));
  };
  std::vector<double> weights;
  for (uint32_t j = cropFirst; j < cropFirst + cropSize; ++j) {
    weights.clear();
    if (step > 1) {
      // The input interval [lo, hi) that output pixel j covers, each input pixel weighted by its overlap.
      const double lo = j * step;
      const double hi = std::min((j + 1) * step, static_cast<double>(inSize));
      const auto first = static_cast<uint32_t>(lo);
      const auto end = std::min(static_cast<uint32_t>(std::ceil(hi)), inSize);
      for (uint32_t i = first; i < end; ++i) weights.push_back(std::min(hi, i + 1.0) - std::max(lo, double(i)));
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

AreaResampler::AreaResampler(uint32_t inWidth, uint32_t inHeight, PixelLayout layout, uint32_t scaledWidth,
                             uint32_t scaledHeight, PixelRect crop)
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
      line[i] = pixels[i] * k;
      line[i + 1] = pixels[i + 1] * k;
      line[i + 2] = pixels[i + 2] * k;
      line[i + 3] = a;
    }
  } else {
    for (size_t i = 0; i < n; ++i) line[i] = pixels[i];
  }
  const uint32_t y = nextRow_++;
  while (firstOpenRow_ < crop_.height && rows_.first[firstOpenRow_] + rows_.count[firstOpenRow_] <= y) {
    ++firstOpenRow_;
  }
  for (uint32_t j = firstOpenRow_; j < crop_.height && rows_.first[j] <= y; ++j) {
    const float w = rows_.weight[rows_.offset[j] + (y - rows_.first[j])];
    float* sum = sums_.data() + j * n;
    for (size_t i = 0; i < n; ++i) sum[i] += w * line[i];
  }
}

std::vector<float> AreaResampler::Result() const {
  std::vector<float> out(size_t{crop_.width} * crop_.height * channels_);
  const size_t n = line_.size();
  const uint32_t c = channels_;
  for (uint32_t j = 0; j < crop_.height; ++j) {
    const float* sum = sums_.data() + j * n;
    float* row = out.data() + size_t{j} * crop_.width * c;
    for (uint32_t x = 0; x < crop_.width; ++x) {
      const float* in = sum + size_t{columns_.first[x] - columns_.inFirst} * c;
      const float* w = columns_.weight.data() + columns_.offset[x];
      float acc[4] = {0, 0, 0, 0};
      for (uint32_t t = 0; t < columns_.count[x]; ++t) {
        for (uint32_t k = 0; k < c; ++k) acc[k] += w[t] * in[t * c + k];
      }
      for (uint32_t k = 0; k < c; ++k) row[x * c + k] = acc[k];
    }
  }
  return out;
}

}  // namespace platform
