#include "jpeg_decoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform_services.h"

namespace platform {
namespace {

uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// EXIF orientation from an APP1 payload, or 1.
int ExifOrientation(std::span<const uint8_t> app1) {
  static constexpr uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < 6 + 8 || std::memcmp(app1.data(), kExif, 6) != 0) return 1;
  const std::span<const uint8_t> tiff = app1.subspan(6);
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  const uint32_t ifd = u32(4);
  if (ifd > tiff.size() - 2) return 1;
  const uint32_t entries = u16(ifd);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t entry = size_t{ifd} + 2 + size_t{i} * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {  // Orientation, SHORT
      const uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

bool IsStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

JpegHeader ReadJpegHeader(std::span<const uint8_t> data) {
  JpegHeader header;
  std::map<int, std::span<const uint8_t>> iccChunks;
  int iccChunkCount = 0;
  uint32_t components = 0;
  bool haveFrame = false;
  size_t at = 2;  // after SOI
  for (;;) {
    while (at < data.size() && data[at] == 0xFF && at + 1 < data.size() && data[at + 1] == 0xFF) ++at;
    if (at + 4 > data.size() || data[at] != 0xFF) throw ImagingError("The JPEG file is damaged or truncated");
    const uint8_t marker = data[at + 1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (marker == 0xD9) throw ImagingError("The JPEG file holds no picture");
    const uint32_t length = Big16(&data[at + 2]);
    if (length < 2 || at + 2 + length > data.size()) throw ImagingError("The JPEG file is damaged or truncated");
    const std::span<const uint8_t> payload = data.subspan(at + 4, length - 2);
    if (marker == 0xE1 && header.orientation == 1) {
      header.orientation = ExifOrientation(payload);
    } else if (marker == 0xE2 && payload.size() > 14 && std::memcmp(payload.data(), "ICC_PROFILE", 12) == 0) {
      iccChunks[payload[12]] = payload.subspan(14);
      iccChunkCount = payload[13];
    } else if (marker == 0xEE && payload.size() >= 5 && std::memcmp(payload.data(), "Adobe", 5) == 0) {
      header.adobe = true;
    } else if (IsStartOfFrame(marker) && !haveFrame) {
      if (payload.size() < 6) throw ImagingError("The JPEG file is damaged");
      header.height = Big16(&payload[1]);
      header.width = Big16(&payload[3]);
      components = payload[5];
      if (header.width == 0 || header.height == 0 || components == 0 || payload.size() < 6 + 3 * components) {
        throw ImagingError("The JPEG file has no usable picture size");
      }
      header.bufferedScans = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      uint32_t hMax = 1, vMax = 1;
      for (uint32_t c = 0; c < components; ++c) {
        hMax = std::max<uint32_t>(hMax, payload[7 + 3 * c] >> 4);
        vMax = std::max<uint32_t>(vMax, payload[7 + 3 * c] & 15);
      }
      for (uint32_t c = 0; c < components; ++c) {
        const uint64_t h = std::max(payload[7 + 3 * c] >> 4, 1), v = std::max(payload[7 + 3 * c] & 15, 1);
        const uint64_t w = (header.width * h + hMax - 1) / hMax, hh = (header.height * v + vMax - 1) / vMax;
        header.coefficientBytes += ((w + 7) / 8) * ((hh + 7) / 8) * 128;
      }
      haveFrame = true;
    } else if (marker == 0xDA) {
      if (!haveFrame) throw ImagingError("The JPEG file is damaged");
      // Fewer components in the first scan than in the frame: several scans, buffered like progressive.
      if (!payload.empty() && payload[0] < components) header.bufferedScans = true;
      break;
    }
    at += 2 + length;
  }
  if (iccChunkCount > 0 && static_cast<int>(iccChunks.size()) == iccChunkCount &&
      iccChunks.begin()->first == 1 && iccChunks.rbegin()->first == iccChunkCount) {
    for (const auto& [index, chunk] : iccChunks) header.iccProfile.insert(header.iccProfile.end(), chunk.begin(), chunk.end());
  }
  return header;
}

uint32_t JpegScaleDenominator(uint32_t width, uint32_t height, uint32_t minWidth, uint32_t minHeight) {
  for (uint32_t d : {8u, 4u, 2u}) {
    if (JpegScaledSize(width, d) >= minWidth && JpegScaledSize(height, d) >= minHeight) return d;
  }
  return 1;
}

uint32_t JpegScaledSize(uint32_t size, uint32_t denominator) {
  return static_cast<uint32_t>(TJSCALED(static_cast<int>(size), (tjscalingfactor{1, static_cast<int>(denominator)})));
}

DecodedJpeg DecodeJpeg(std::span<const uint8_t> data, uint32_t denominator) {
  std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
  if (!tj) throw ImagingError(tjGetErrorStr2(nullptr));
  const auto size = static_cast<unsigned long>(data.size());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), size, &width, &height, &subsampling, &colourspace) != 0) {
    throw ImagingError(tjGetErrorStr2(tj.get()));
  }
  DecodedJpeg out;
  int format = TJPF_RGB;
  out.layout = PixelLayout::kRgb;
  if (colourspace == TJCS_GRAY) {
    format = TJPF_GRAY;
    out.layout = PixelLayout::kGray;
  } else if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    format = TJPF_CMYK;
    out.layout = PixelLayout::kCmyk;
  }
  out.width = JpegScaledSize(static_cast<uint32_t>(width), denominator);
  out.height = JpegScaledSize(static_cast<uint32_t>(height), denominator);
  out.pixels.resize(size_t{out.width} * out.height * ChannelCount(out.layout));
  if (tjDecompress2(tj.get(), data.data(), size, out.pixels.data(), static_cast<int>(out.width), 0,
                    static_cast<int>(out.height), format, TJFLAG_LIMITSCANS) != 0) {
    const std::string text = tjGetErrorStr2(tj.get());
    // Warnings leave a whole picture, except those for missing data ("Premature end of JPEG file",
    // "Corrupt JPEG data: premature end of data segment").
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING || text.find("remature end") != std::string::npos) {
      throw ImagingError(text);
    }
  }
  return out;
}

}  // namespace platform
