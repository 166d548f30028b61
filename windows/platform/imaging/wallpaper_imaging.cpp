/*
 * Turns a picked file into wallpaper pixels, choosing the decoder by signature. Each converter
 * here reads the headers, plans the scaled size and cut, checks the cost, then feeds the needed
 * rows to an AreaResampler and passes the result to FinishWallpaper with a colour conversion. JPEG
 * is streamed from the descriptor; the other formats are read into memory first, and that buffer
 * must outlive their decoding. Failures travel as ImagingError up to ConvertToWallpaper, which
 * puts the file's name in front.
 */
#include "platform/imaging/wallpaper_imaging.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>

#include "platform/imaging/area_resampler.h"
#include "platform/imaging/bmp_decoder.h"
#include "platform/imaging/colour_profile.h"
#include "platform/imaging/image_format.h"
#include "platform/imaging/jpeg_decoder.h"
#include "platform/imaging/wallpaper_pixels.h"
#include "platform/imaging/webp_decoder.h"
#include "platform/platform_files.h"
#include "support/glib_ptr.h"

namespace pandrel::platform::imaging {
namespace {

// Taking the copy also empties libvips's error buffer, so one failure's text does not turn up in
// the next message. Trailing white space goes because libvips ends its lines with a newline.
std::string VipsErrorText() {
  char* copy = vips_error_buffer_copy();
  std::string text = copy ? copy : "";
  g_free(copy);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? "libvips failed without saying why" : text;
}

// The outcome of the first start is kept for the life of the process: after a failure, every later
// call throws the same text without trying again.
void StartVips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("pandrel") != 0) {
      failure = VipsErrorText();
      return;
    }
    // One picture at a time, pulled row by row on the caller's thread: no operation cache, no
    // worker threads, and none of the loaders libvips marks as unsafe for untrusted files.
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    // Nothing goes to the console: failures reach the caller as errors.
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const char*, GLogLevelFlags, const char*, void*) {}, nullptr);
  });
  if (!failure.empty()) throw ImagingError(failure);
}

// The picked file, open for reading: a regular file of at most kMaxImageFileBytes.
class ImageFile {
 public:
  explicit ImageFile(const std::string& path) : file_(Opened(path)) {
    if (file_.Size() > kMaxImageFileBytes) {
      throw ImagingError("The file is too large for a wallpaper picture (more than " +
                         std::to_string(kMaxImageFileBytes >> 20) + " MiB)");
    }
  }

  int fd() const { return file_.Descriptor(); }
  size_t size() const { return static_cast<size_t>(file_.Size()); }

  // Up to count bytes from offset, fewer at the end of the file (one that shrank meanwhile gives
  // the decoder a truncated picture).
  std::vector<uint8_t> Read(size_t offset, size_t count) const {
    // The vector is sized for the full request first, then cut to what was read, so callers must
    // use its size and not count.
    std::vector<uint8_t> bytes(count);
    std::string why;
    const std::optional<size_t> done =
        file_.ReadAt(offset, {reinterpret_cast<char*>(bytes.data()), count}, &why);
    if (!done) throw ImagingError(why);
    bytes.resize(*done);
    return bytes;
  }

 private:
  // Runs in the constructor's initialiser list, so no ImageFile exists without an open file behind
  // it.
  static RegularFile Opened(const std::string& path) {
    std::string why;
    std::optional<RegularFile> file = RegularFile::Open(path, &why);
    if (!file) throw ImagingError(why);
    return std::move(*file);
  }

  RegularFile file_;
};

// JpegDecoder reads from the descriptor's current position, so whatever used the file before must
// have left that at the start.
std::vector<uint8_t> ConvertJpeg(const ImageFile& file, const std::stop_token& stop) {
  JpegDecoder jpeg(file.fd(), kMaxDecodingBytes, stop);
  const WallpaperPlan plan = PlanWallpaper(jpeg.width(), jpeg.height(), jpeg.orientation());
  // The plan's scaled size is in stored orientation, so it can be compared with the stored size
  // directly. A 4000 x 3000 photo planned at 240 x 180 is decoded at 1/8, as 500 x 375.
  const uint32_t d =
      JpegScaleDenominator(jpeg.width(), jpeg.height(), plan.scaledWidth, plan.scaledHeight);
  // Must come before Start, which for a progressive file already reads every scan and fills the
  // coefficient buffers counted here.
  CheckCost(jpeg.width(), jpeg.height(),
            uint64_t{JpegScaledSize(jpeg.width(), d)} * JpegScaledSize(jpeg.height(), d),
            jpeg.bufferBytes());
  jpeg.Start(d);
  AreaResampler resampler(jpeg.outputWidth(), jpeg.outputHeight(), jpeg.layout(), plan.scaledWidth,
                          plan.scaledHeight, plan.crop);
  // AddRow expects a row to begin at FirstColumn, so this is the byte offset of that column in a
  // full decoded row.
  const size_t first = size_t{resampler.FirstColumn()} * ChannelCount(jpeg.layout());
  // The decoder only moves forward: rows above the cut are decoded too, then dropped.
  for (uint32_t y = 0; y < resampler.EndRow(); ++y) {
    ThrowIfStopped(stop);
    const uint8_t* row = jpeg.NextRow();
    if (y >= resampler.FirstRow()) resampler.AddRow(row + first);
  }
  // Decoding stops here: the rows below the cut are never read.
  return FinishWallpaper(
      resampler.Result(), jpeg.layout(), plan,
      ConversionToSrgb(jpeg.layout(), {jpeg.iccProfile(), jpeg.invertedCmyk()}).get());
}

// Declared ahead for ConvertWebp, which hands animations over to it.
std::vector<uint8_t> ConvertWithVips(std::span<const uint8_t> file, Format format,
                                     const std::stop_token& stop);

std::vector<uint8_t> ConvertWebp(std::span<const uint8_t> file, const std::stop_token& stop) {
  const WebpDecoder webp(file);
  if (webp.animated()) return ConvertWithVips(file, Format::kWebp, stop);
  const WallpaperPlan plan = PlanWallpaper(webp.width(), webp.height(), webp.orientation());
  // libwebp reduces straight to the scaled size, averaging areas as we do; enlarging is ours, and
  // so is reducing a picture with alpha (libwebp scales colour without weighting it by alpha).
  const bool reduce = webp.layout() == PixelLayout::kRgb && plan.scaledWidth <= webp.width() &&
                      plan.scaledHeight <= webp.height();
  // A 2000 x 1000 RGB picture is planned at 240 x 120, so it decodes into 86,400 bytes instead of
  // 6,000,000, and the resampler's input and output sizes are then equal.
  const uint32_t width = reduce ? plan.scaledWidth : webp.width();
  const uint32_t height = reduce ? plan.scaledHeight : webp.height();
  // The pixel count is that of the full picture even when reducing, since libwebp still has to
  // decode all of it; only the output buffer shrinks.
  CheckCost(webp.width(), webp.height(), uint64_t{webp.width()} * webp.height(),
            file.size() + uint64_t{width} * height * ChannelCount(webp.layout()));
  const std::vector<uint8_t> pixels = webp.Decode(width, height, stop);
  AreaResampler resampler(width, height, webp.layout(), plan.scaledWidth, plan.scaledHeight,
                          plan.crop);
  const size_t stride = size_t{width} * ChannelCount(webp.layout());
  const size_t first = size_t{resampler.FirstColumn()} * ChannelCount(webp.layout());
  // The whole picture is in memory, so unlike the JPEG path this starts at the first needed row.
  for (uint32_t y = resampler.FirstRow(); y < resampler.EndRow(); ++y)
    resampler.AddRow(&pixels[y * stride + first]);
  return FinishWallpaper(resampler.Result(), webp.layout(), plan,
                         ConversionToSrgb(webp.layout(), {webp.iccProfile(), false}).get());
}

using Image = support::Object<VipsImage>;
using Region = support::Object<VipsRegion>;

// The image reads from the caller's bytes without copying them, so they must stay in place until
// the last pixel is pulled. Sequential access means rows may be asked for only from top to bottom.
// A truncated file is an error rather than a partly blank picture. The default case is WebP, so
// other formats must not be passed in.
Image LoadWithVips(std::span<const uint8_t> file, Format format) {
  void* data = const_cast<uint8_t*>(file.data());
  VipsImage* out = nullptr;
  int failed = 0;
  switch (format) {
    case Format::kPng:
      failed = vips_pngload_buffer(data, file.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL,
                                   "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Format::kGif:
      failed = vips_gifload_buffer(data, file.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL,
                                   "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    default:
      failed = vips_webpload_buffer(data, file.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL,
                                    "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
  }
  if (failed != 0) throw ImagingError(VipsErrorText());
  return Image(out);
}

// PNG, GIF and animated WebP: their first frame.
std::vector<uint8_t> ConvertWithVips(std::span<const uint8_t> file, Format format,
                                     const std::stop_token& stop) {
  Image image = LoadWithVips(file, format);
  int orientation = 1;
  // Asking for the type first tells whether the field exists; without it the orientation stays 1.
  if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) != 0) {
    vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation);
  }
  const auto storedWidth = static_cast<uint32_t>(image->Xsize);
  const auto storedHeight = static_cast<uint32_t>(image->Ysize);
  const uint64_t pixels = uint64_t{storedWidth} * storedHeight;
  // libvips decodes pixels only when a region asks for them, so this check still comes before the
  // expensive part. A 4000 x 3000 RGBA picture with 16 bits per channel counts 12,000,000 x 4 x 2
  // = 96,000,000 bytes plus the file.
  CheckCost(storedWidth, storedHeight, pixels,
            file.size() + pixels * image->Bands * vips_format_sizeof(image->BandFmt));
  const WallpaperPlan plan = PlanWallpaper(storedWidth, storedHeight, orientation);

  // Eight bits per channel, grey widened to RGB; the colour profile stays attached, unapplied.
  Image rgb = std::move(image);
  if (rgb->BandFmt != VIPS_FORMAT_UCHAR || rgb->Bands < 3) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(rgb.get(), &converted, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      throw ImagingError(VipsErrorText());
    // The converted image holds its own reference to its source, so releasing ours does not break
    // the pipeline.
    rgb.reset(converted);
  }
  // The rows below are read as bytes with three or four channels; any other shape would be
  // misread.
  if (rgb->BandFmt != VIPS_FORMAT_UCHAR || (rgb->Bands != 3 && rgb->Bands != 4)) {
    throw ImagingError("This picture's pixel format is not supported");
  }
  const PixelLayout layout = rgb->Bands == 4 ? PixelLayout::kRgba : PixelLayout::kRgb;
  // A copy: loaders may replace their metadata when they reach the end of the file.
  std::vector<uint8_t> icc;
  const void* iccData = nullptr;
  size_t iccSize = 0;
  // The blob belongs to the image and is only borrowed here.
  if (vips_image_get_typeof(rgb.get(), VIPS_META_ICC_NAME) != 0 &&
      vips_image_get_blob(rgb.get(), VIPS_META_ICC_NAME, &iccData, &iccSize) == 0) {
    icc.assign(static_cast<const uint8_t*>(iccData),
               static_cast<const uint8_t*>(iccData) + iccSize);
  }

  AreaResampler resampler(static_cast<uint32_t>(rgb->Xsize), static_cast<uint32_t>(rgb->Ysize),
                          layout, plan.scaledWidth, plan.scaledHeight, plan.crop);
  Region region(vips_region_new(rgb.get()));
  // Each strip is decoded with one prepare call, and the stop request is checked between strips.
  // The last one may be shorter: rows 100 to 179 come as 32, 32 and 16.
  constexpr uint32_t kStrip = 32;
  const int left = static_cast<int>(resampler.FirstColumn());
  const int width = static_cast<int>(resampler.EndColumn() - resampler.FirstColumn());
  for (uint32_t top = resampler.FirstRow(); top < resampler.EndRow(); top += kStrip) {
    ThrowIfStopped(stop);
    const uint32_t rows = std::min(kStrip, resampler.EndRow() - top);
    VipsRect rect{left, static_cast<int>(top), width, static_cast<int>(rows)};
    if (vips_region_prepare(region.get(), &rect) != 0) throw ImagingError(VipsErrorText());
    for (uint32_t y = top; y < top + rows; ++y) {
      // The address is asked for row by row because a region's line stride need not equal the
      // width in bytes. It already points at FirstColumn, so no offset is added, and it holds
      // until the next prepare.
      resampler.AddRow(reinterpret_cast<const uint8_t*>(
          VIPS_REGION_ADDR(region.get(), left, static_cast<int>(y))));
    }
  }
  return FinishWallpaper(resampler.Result(), layout, plan,
                         ConversionToSrgb(layout, {icc, false}).get());
}

}  // namespace

WallpaperImagingService::WallpaperImagingService() { StartVips(); }

std::vector<uint8_t> WallpaperImagingService::ConvertToWallpaper(const std::string& path,
                                                                 std::stop_token stop) {
  StartVips();
  ThrowIfStopped(stop);
  // The person who picked the file reads the message: it starts with the file's name.
  try {
    const ImageFile file(path);
    // A file shorter than 16 bytes gives a shorter span here, not an error.
    const Format format = DetectFormat(file.Read(0, 16));
    if (format == Format::kUnknown) {
      throw ImagingError(kUnsupportedFormatMessage);
    }
    // JPEG leaves before the file is read into memory, which keeps large photos streamed.
    if (format == Format::kJpeg) return ConvertJpeg(file, stop);
    const std::vector<uint8_t> bytes = file.Read(0, file.size());
    ThrowIfStopped(stop);
    if (format == Format::kBmp) return ConvertBmp(bytes, stop);
    return format == Format::kWebp ? ConvertWebp(bytes, stop)
                                   : ConvertWithVips(bytes, format, stop);
  } catch (const ImagingError& e) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is used.
    // Exceptions of other types pass through unchanged.
    throw ImagingError(path.substr(path.rfind('/') + 1) + ": " + e.what());
  }
}

}  // namespace pandrel::platform::imaging
