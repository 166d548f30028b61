#include "platform/wic/wic_wallpaper_imaging.h"

#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/imaging/area_resampler.h"
#include "platform/imaging/bmp_decoder.h"
#include "platform/imaging/exif_orientation.h"
#include "platform/imaging/image_format.h"
#include "platform/imaging/wallpaper_pixels.h"
#include "platform/platform_files.h"
#include "support/win32_handle.h"
#include "support/win32_text.h"

namespace pandrel::platform::wic {
namespace {

using namespace pandrel::platform::imaging;

// Releases its COM interface when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T** Out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The calling thread in the multithreaded apartment for the scope's length.
class ComScope {
 public:
  ComScope() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (joined_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool joined_;
};

// Every decoder failure, a missing codec (WebP on most systems) included, reads the same.
constexpr char kUnreadablePicture[] =
    "The picture cannot be read (damaged, or a format this "
    "system has no decoder for)";

void Decoded(HRESULT result) {
  if (FAILED(result)) throw ImagingError(kUnreadablePicture);
}

// The picked file whole: a regular file of at most kMaxImageFileBytes.
std::vector<uint8_t> ReadImageFile(const std::string& path) {
  std::string why;
  const std::optional<RegularFile> file = RegularFile::Open(path, &why);
  if (!file) throw ImagingError(why);
  if (file->Size() > kMaxImageFileBytes) {
    throw ImagingError("The file is too large for a wallpaper picture (more than " +
                       std::to_string(kMaxImageFileBytes >> 20) + " MiB)");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(file->Size()));
  // A file that shrank meanwhile gives the decoder a truncated picture.
  const std::optional<size_t> done =
      file->ReadAt(0, {reinterpret_cast<char*>(bytes.data()), bytes.size()}, &why);
  if (!done) throw ImagingError(why);
  bytes.resize(*done);
  return bytes;
}

// Whether the frame's pixels can be transparent: an indexed frame by its palette, any other by its
// pixel format.
bool HasAlpha(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame) {
  WICPixelFormatGUID format;
  Decoded(frame->GetPixelFormat(&format));
  ComPtr<IWICPalette> palette;
  if (SUCCEEDED(factory->CreatePalette(palette.Out())) &&
      SUCCEEDED(frame->CopyPalette(palette.get()))) {
    BOOL alpha = FALSE;
    return SUCCEEDED(palette->HasAlpha(&alpha)) && alpha;
  }
  ComPtr<IWICComponentInfo> info;
  ComPtr<IWICPixelFormatInfo2> pixelInfo;
  BOOL transparent = FALSE;
  return SUCCEEDED(factory->CreateComponentInfo(format, info.Out())) &&
         SUCCEEDED(info->QueryInterface(IID_PPV_ARGS(pixelInfo.Out()))) &&
         SUCCEEDED(pixelInfo->SupportsTransparency(&transparent)) && transparent;
}

uint32_t BigEndian32(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}
uint32_t LittleEndian32(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}
bool Named(std::span<const uint8_t> bytes, std::string_view name) {
  return std::memcmp(bytes.data(), name.data(), 4) == 0;
}

// The EXIF orientation of a PNG (its eXIf chunk) or of a WebP (its EXIF chunk), read from the
// file's own bytes; 1 when there is none.
int PngExifOrientation(std::span<const uint8_t> png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = BigEndian32(png.subspan(at));
    if (length > png.size() - at - 12) break;
    if (Named(png.subspan(at + 4), "eXIf")) return ExifOrientation(png.subspan(at + 8, length));
    if (Named(png.subspan(at + 4), "IEND")) break;
    at += 12 + size_t{length};
  }
  return 1;
}
int WebpExifOrientation(std::span<const uint8_t> webp) {
  for (size_t at = 12; at + 8 <= webp.size();) {
    const uint32_t length = LittleEndian32(webp.subspan(at + 4));
    if (length > webp.size() - at - 8) break;
    if (Named(webp.subspan(at), "EXIF")) return ExifOrientation(webp.subspan(at + 8, length));
    at += 8 + size_t{length} + (length & 1);
  }
  return 1;
}

// Whether a JPEG's image data ends with its end-of-image marker. Where the file is cut short, WIC
// fills what is missing with grey and reports success. Its first scan is found by the segment
// lengths; after it, an 0xFF 0xD9 can only be that marker (0xFF in entropy-coded data is followed
// by 0x00, and thumbnails live in segments before the scan).
bool JpegEndsWhole(std::span<const uint8_t> jpeg) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    if (jpeg[at + 1] == 0xFF) {  // fill bytes before a marker
      ++at;
      continue;
    }
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (jpeg[at + 1] == 0xDA) {
      const std::span<const uint8_t> data = jpeg.subspan(std::min(at + 2 + length, jpeg.size()));
      constexpr uint8_t kEnd[] = {0xFF, 0xD9};
      return std::search(data.begin(), data.end(), std::begin(kEnd), std::end(kEnd)) != data.end();
    }
    at += 2 + length;
  }
  return false;
}

int FileOrientation(std::span<const uint8_t> file, Format format) {
  switch (format) {
    case Format::kJpeg:
      return JpegExifOrientation(file);
    case Format::kPng:
      return PngExifOrientation(file);
    case Format::kWebp:
      return WebpExifOrientation(file);
    default:
      return 1;  // GIF and BMP carry none
  }
}

std::optional<UINT> MetadataNumber(IWICMetadataQueryReader* reader, const wchar_t* name) {
  PROPVARIANT value;
  PropVariantInit(&value);
  std::optional<UINT> number;
  if (SUCCEEDED(reader->GetMetadataByName(name, &value)) && value.vt == VT_UI2)
    number = value.uiVal;
  PropVariantClear(&value);
  return number;
}

// Where a GIF's first frame lies on its logical screen, when it does not cover the screen exactly.
struct Placement {
  UINT screenWidth, screenHeight, left, top;
};
std::optional<Placement> GifPlacement(IWICBitmapDecoder* decoder, IWICBitmapFrameDecode* frame,
                                      UINT width, UINT height) {
  ComPtr<IWICMetadataQueryReader> screen, image;
  if (FAILED(decoder->GetMetadataQueryReader(screen.Out())) ||
      FAILED(frame->GetMetadataQueryReader(image.Out())))
    return std::nullopt;
  const auto screenWidth = MetadataNumber(screen.get(), L"/logscrdesc/Width");
  const auto screenHeight = MetadataNumber(screen.get(), L"/logscrdesc/Height");
  const UINT left = MetadataNumber(image.get(), L"/imgdesc/Left").value_or(0);
  const UINT top = MetadataNumber(image.get(), L"/imgdesc/Top").value_or(0);
  if (!screenWidth || !screenHeight || *screenWidth == 0 || *screenHeight == 0 ||
      (*screenWidth == width && *screenHeight == height && left == 0 && top == 0))
    return std::nullopt;
  return Placement{*screenWidth, *screenHeight, left, top};
}

// The frame drawn at its place on a transparent logical screen, as RGBA.
std::vector<uint8_t> ComposeOnScreen(IWICBitmapSource* rgba, UINT width, UINT height,
                                     const Placement& placement) {
  std::vector<uint8_t> screen(size_t{placement.screenWidth} * placement.screenHeight * 4, 0);
  if (placement.left >= placement.screenWidth || placement.top >= placement.screenHeight)
    return screen;
  const UINT columns = std::min(width, placement.screenWidth - placement.left);
  const UINT rows = std::min(height, placement.screenHeight - placement.top);
  const UINT stride = placement.screenWidth * 4;
  const WICRect rect{0, 0, static_cast<INT>(columns), static_cast<INT>(rows)};
  uint8_t* corner = &screen[size_t{placement.top} * stride + size_t{placement.left} * 4];
  Decoded(rgba->CopyPixels(&rect, stride,
                           static_cast<UINT>(screen.size() - (corner - screen.data())), corner));
  return screen;
}

// Sets `transform` to the frame's colours in sRGB through its embedded ICC profile; leaves it null
// when the frame has none or the system cannot convert with it (the colours are taken as they are).
void ConvertColours(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                    ComPtr<IWICColorTransform>& transform) {
  UINT count = 0;
  if (FAILED(frame->GetColorContexts(0, nullptr, &count)) || count == 0) return;
  std::vector<IWICColorContext*> contexts(count, nullptr);
  for (auto& context : contexts) factory->CreateColorContext(&context);
  ComPtr<IWICColorContext> srgb;
  WICColorContextType type;
  if (std::find(contexts.begin(), contexts.end(), nullptr) == contexts.end() &&
      SUCCEEDED(frame->GetColorContexts(count, contexts.data(), &count)) &&
      SUCCEEDED(factory->CreateColorContext(srgb.Out())) &&
      SUCCEEDED(srgb->InitializeFromExifColorSpace(1))) {
    for (IWICColorContext* context : contexts) {
      if (FAILED(context->GetType(&type)) || type != WICColorContextProfile) continue;
      if (FAILED(factory->CreateColorTransformer(transform.Out())) ||
          FAILED(transform->Initialize(frame, context, srgb.get(), GUID_WICPixelFormat32bppBGRA)))
        transform.Reset();
      break;
    }
  }
  for (IWICColorContext* context : contexts)
    if (context) context->Release();
}

std::vector<uint8_t> ConvertWithWic(std::span<const uint8_t> file, Format format,
                                    const std::stop_token& stop) {
  if (format == Format::kJpeg && !JpegEndsWhole(file))
    throw ImagingError("The picture is incomplete: the file ends before its image data does");
  const ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(factory.Out()))))
    throw ImagingError("The Windows Imaging Component is not available");
  ComPtr<IWICStream> stream;
  Decoded(factory->CreateStream(stream.Out()));
  Decoded(stream->InitializeFromMemory(const_cast<BYTE*>(file.data()),
                                       static_cast<DWORD>(file.size())));
  ComPtr<IWICBitmapDecoder> decoder;
  Decoded(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                           decoder.Out()));
  ComPtr<IWICBitmapFrameDecode> frame;
  Decoded(decoder->GetFrame(0, frame.Out()));
  UINT frameWidth = 0, frameHeight = 0;
  Decoded(frame->GetSize(&frameWidth, &frameHeight));
  if (frameWidth == 0 || frameHeight == 0) throw ImagingError(kUnreadablePicture);
  const std::optional<Placement> placement =
      format == Format::kGif ? GifPlacement(decoder.get(), frame.get(), frameWidth, frameHeight)
                             : std::nullopt;
  // A frame placed on a larger screen leaves the rest of it transparent, which an opaque frame's
  // picture shows as black (as the GIF loader on Linux does).
  const UINT width = placement ? placement->screenWidth : frameWidth;
  const UINT height = placement ? placement->screenHeight : frameHeight;
  const PixelLayout layout =
      HasAlpha(factory.get(), frame.get()) ? PixelLayout::kRgba : PixelLayout::kRgb;
  const uint64_t pixels = uint64_t{width} * height;
  CheckCost(width, height, pixels, file.size() + pixels * ChannelCount(layout));
  const WallpaperPlan plan = PlanWallpaper(width, height, FileOrientation(file, format));

  // RGBA for every frame (WIC converts grey and indexed frames to it, not to 24-bit RGB); the
  // alpha of an opaque one is dropped row by row.
  ComPtr<IWICColorTransform> colours;
  ConvertColours(factory.get(), frame.get(), colours);
  ComPtr<IWICBitmapSource> converted;
  Decoded(WICConvertBitmapSource(
      GUID_WICPixelFormat32bppRGBA,
      colours.get() ? static_cast<IWICBitmapSource*>(colours.get()) : frame.get(),
      converted.Out()));
  std::vector<uint8_t> screen;
  ComPtr<IWICBitmap> composed;
  IWICBitmapSource* source = converted.get();
  if (placement) {
    screen = ComposeOnScreen(converted.get(), frameWidth, frameHeight, *placement);
    Decoded(factory->CreateBitmapFromMemory(width, height, GUID_WICPixelFormat32bppRGBA, width * 4,
                                            static_cast<UINT>(screen.size()), screen.data(),
                                            composed.Out()));
    source = composed.get();
  }
  AreaResampler resampler(width, height, layout, plan.scaledWidth, plan.scaledHeight, plan.crop);
  constexpr uint32_t kStrip = 32;
  const uint32_t columns = resampler.EndColumn() - resampler.FirstColumn();
  const UINT stride = columns * 4;
  std::vector<uint8_t> strip(size_t{stride} * kStrip);
  std::vector<uint8_t> rgb(size_t{columns} * 3);
  for (uint32_t top = resampler.FirstRow(); top < resampler.EndRow(); top += kStrip) {
    ThrowIfStopped(stop);
    const uint32_t rows = std::min(kStrip, resampler.EndRow() - top);
    const WICRect rect{static_cast<INT>(resampler.FirstColumn()), static_cast<INT>(top),
                       static_cast<INT>(columns), static_cast<INT>(rows)};
    Decoded(source->CopyPixels(&rect, stride, stride * rows, strip.data()));
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* row = &strip[size_t{y} * stride];
      if (layout == PixelLayout::kRgb) {
        for (uint32_t x = 0; x < columns; ++x) std::copy_n(row + x * 4, 3, &rgb[x * 3]);
        row = rgb.data();
      }
      resampler.AddRow(row);
    }
  }
  return FinishWallpaper(resampler.Result(), layout, plan, nullptr);
}

}  // namespace

std::vector<uint8_t> WicWallpaperImaging::ConvertToWallpaper(const std::string& path,
                                                             std::stop_token stop) {
  ThrowIfStopped(stop);
  // The person who picked the file reads the message: it starts with the file's name.
  try {
    const std::vector<uint8_t> file = ReadImageFile(path);
    const Format format = DetectFormat(std::span(file).first(std::min<size_t>(file.size(), 16)));
    if (format == Format::kUnknown) throw ImagingError(kUnsupportedFormatMessage);
    ThrowIfStopped(stop);
    if (format == Format::kBmp) return ConvertBmp(file, stop);
    return ConvertWithWic(file, format, stop);
  } catch (const ImagingError& e) {
    throw ImagingError(std::string(FileName(path)) + ": " + e.what());
  }
}

}  // namespace pandrel::platform::wic
