/*
 * The constructor checks a bitmap's headers and works out what ReadRow needs: pixel offset,
 * stride, and palette or channel masks. ReadRow can then index the file's bytes without checks of
 * its own, and gives RGB or RGBA as layout() says. ConvertBmp checks the cost, asks the resampler
 * which rows and columns the crop needs, feeds it just those and passes the result to
 * FinishWallpaper. The decoder holds only a span, so the file's bytes must outlive it.
 */
#include "platform/imaging/bmp_decoder.h"

#include <bit>

#include "platform/imaging/image_format.h"
#include "platform/imaging/wallpaper_pixels.h"
#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

// The unsigned result matters to Le32, which shifts the upper half left by 16 and could overflow a
// signed int.
uint32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

BmpDecoder::Channel BmpDecoder::MakeChannel(uint32_t mask) {
  Channel c;
  c.mask = mask;
  // A zero mask leaves max at 0, which Value takes as "channel absent" and so avoids dividing by
  // it.
  if (mask != 0) {
    c.shift = static_cast<uint32_t>(std::countr_zero(mask));
    c.max = mask >> c.shift;
  }
  return c;
}

uint8_t BmpDecoder::Channel::Value(uint32_t pixel) const {
  if (max == 0) return 0;
  const uint64_t v = (pixel & mask) >> shift;
  if (max == 255) return static_cast<uint8_t>(v);
  // Scales to 0..255 with rounding. Mask 0x03E0 has shift 5 and max 31, so a field of 16 gives (16
  // * 255 + 15) / 31 = 132. The 64-bit v keeps the product from overflowing with wide masks.
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

BmpDecoder::BmpDecoder(std::span<const uint8_t> file) : file_(file) {
  if (file.size() < 14 + 12 || file[0] != 'B' || file[1] != 'M')
    throw ImagingError("The BMP file is damaged or truncated");
  const uint8_t* d = file.data();
  pixelsAt_ = Le32(d + 10);
  const uint32_t headerSize = Le32(d + 14);
  int64_t width = 0, height = 0;
  uint32_t compression = 0, coloursUsed = 0;
  size_t masksAt = 0;
  bool alphaInMasks = false;
  if (headerSize == 12) {  // OS/2 core header
    width = Le16(d + 18);
    height = Le16(d + 20);
    bitsPerPixel_ = Le16(d + 24);
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
             headerSize == 124) {
    if (file.size() < 14 + size_t{headerSize})
      throw ImagingError("The BMP file is damaged or truncated");
    width = static_cast<int32_t>(Le32(d + 18));
    // A negative height marks rows stored top to bottom. The 64-bit variable lets even the lowest
    // 32-bit value be negated.
    height = static_cast<int32_t>(Le32(d + 22));
    bitsPerPixel_ = Le16(d + 28);
    compression = Le32(d + 30);
    coloursUsed = Le32(d + 46);
    masksAt = 54;
    // Decides whether three or four masks are read below; a 52-byte header has room for only
    // three.
    alphaInMasks = headerSize >= 56 || compression == 6;
  } else {
    throw ImagingError("This kind of BMP file is not supported");
  }
  if (height < 0) {
    topDown_ = true;
    height = -height;
  }
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535)
    throw ImagingError("The BMP file has no usable picture size");
  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  const uint32_t bpp = bitsPerPixel_;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    throw ImagingError("This BMP pixel depth is not supported");
  }
  const bool bitFields = compression == 3 || compression == 6;
  if (!(compression == 0 || (bitFields && (bpp == 16 || bpp == 32)))) {
    throw ImagingError("Compressed BMP files are not supported");
  }
  if (bpp == 16 || bpp == 32) {
    // Defaults for files without masks: 5 bits per channel at 16 bpp, 8 at 32 bpp. The alpha mask
    // stays 0, so layout() reports RGB and the spare bits are ignored.
    uint32_t masks[4] = {bpp == 16 ? 0x7C00u : 0xFF0000u, bpp == 16 ? 0x03E0u : 0xFF00u,
                         bpp == 16 ? 0x1Fu : 0xFFu, 0};
    if (bitFields) {
      // In a 40-byte header the masks follow it; in the longer ones they are part of it.
      const size_t maskCount = alphaInMasks ? 4 : 3;
      if (masksAt + 4 * maskCount > file.size())
        throw ImagingError("The BMP file is damaged or truncated");
      for (size_t i = 0; i < maskCount; ++i) masks[i] = Le32(d + masksAt + 4 * i);
    }
    red_ = MakeChannel(masks[0]);
    green_ = MakeChannel(masks[1]);
    blue_ = MakeChannel(masks[2]);
    alphaMask_ = masks[3];
    alpha_ = MakeChannel(masks[3]);
  } else if (bpp <= 8) {
    const uint32_t maxColours = 1u << bpp;
    const uint32_t colours =
        coloursUsed == 0 || coloursUsed > maxColours ? maxColours : coloursUsed;
    const size_t entrySize = headerSize == 12 ? 3 : 4;
    const size_t paletteAt = 14 + size_t{headerSize};
    if (paletteAt + colours * entrySize > file.size())
      throw ImagingError("The BMP file is damaged or truncated");
    // Sized for every index the depth can encode, so ReadRow needs no bounds check: at 4 bpp with
    // 10 colours, indices 10 to 15 are still readable.
    palette_.assign(size_t{maxColours} * 3, 0);  // indices past the palette are black
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t* e = d + paletteAt + i * entrySize;
      // The file stores blue, green, red; the palette is kept as RGB.
      palette_[i * 3] = e[2];
      palette_[i * 3 + 1] = e[1];
      palette_[i * 3 + 2] = e[0];
    }
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bpp take 15 bytes, and (120 + 31) /
  // 32 * 4 gives 16.
  stride_ = (size_t{width_} * bpp + 31) / 32 * 4;
  // The first test keeps the subtraction from wrapping. stride_ is at least 4 here, since width_
  // is not 0.
  if (pixelsAt_ > file.size() || (file.size() - pixelsAt_) / stride_ < height_) {
    throw ImagingError("The BMP file is truncated");
  }
}

// Trusts its arguments: y must be below height(), first + count at most width(), and out must hold
// count pixels of 3 or 4 bytes, as layout() says.
void BmpDecoder::ReadRow(uint32_t y, uint32_t first, uint32_t count, uint8_t* out) const {
  const uint8_t* row = file_.data() + pixelsAt_ + (topDown_ ? y : height_ - 1 - y) * stride_;
  const uint32_t end = first + count;
  switch (bitsPerPixel_) {
    case 1:
    case 4:
    case 8: {
      const uint32_t bpp = bitsPerPixel_;
      const uint32_t perByte = 8 / bpp;
      const uint32_t mask = (1u << bpp) - 1;
      for (uint32_t x = first; x < end; ++x, out += 3) {
        // The leftmost pixel sits in the highest bits: at 4 bpp, pixel 2 is the upper half of byte
        // 1 (shift 4) and pixel 3 the lower (shift 0).
        const uint32_t shift = 8 - bpp * (x % perByte + 1);
        const uint8_t* e = &palette_[((row[x / perByte] >> shift) & mask) * 3];
        out[0] = e[0];
        out[1] = e[1];
        out[2] = e[2];
      }
      break;
    }
    case 24:
      for (uint32_t x = first; x < end; ++x, out += 3) {
        out[0] = row[x * 3 + 2];
        out[1] = row[x * 3 + 1];
        out[2] = row[x * 3];
      }
      break;
    default: {
      const bool wide = bitsPerPixel_ == 32;
      for (uint32_t x = first; x < end; ++x) {
        const uint32_t p = wide ? Le32(row + x * 4) : Le16(row + x * 2);
        *out++ = red_.Value(p);
        *out++ = green_.Value(p);
        *out++ = blue_.Value(p);
        // Must follow the same test as layout(), or the pixels written would not match the size
        // the caller reckons with.
        if (alphaMask_) *out++ = alpha_.Value(p);
      }
    }
  }
}

std::vector<uint8_t> ConvertBmp(std::span<const uint8_t> file, const std::stop_token& stop) {
  const BmpDecoder bmp(file);
  // Comes before the resampler allocates its buffers, so an oversized picture is refused early.
  CheckCost(bmp.width(), bmp.height(), uint64_t{bmp.width()} * bmp.height(), file.size());
  const WallpaperPlan plan = PlanWallpaper(bmp.width(), bmp.height(), 1);
  AreaResampler resampler(bmp.width(), bmp.height(), bmp.layout(), plan.scaledWidth,
                          plan.scaledHeight, plan.crop);
  const uint32_t count = resampler.EndColumn() - resampler.FirstColumn();
  std::vector<uint8_t> row(size_t{count} * ChannelCount(bmp.layout()));
  for (uint32_t y = resampler.FirstRow(); y < resampler.EndRow(); ++y) {
    ThrowIfStopped(stop);
    bmp.ReadRow(y, resampler.FirstColumn(), count, row.data());
    resampler.AddRow(row.data());
  }
  return FinishWallpaper(resampler.Result(), bmp.layout(), plan, nullptr);
}

}  // namespace pandrel::platform::imaging
