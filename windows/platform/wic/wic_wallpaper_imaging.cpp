#include "platform/wic/wic_wallpaper_imaging.h"

#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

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

std::vector<uint8_t> ConvertWithWic(std::span<const uint8_t> file, Format format,
                                    const std::stop_token& stop) {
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
  UINT width = 0, height = 0;
  Decoded(frame->GetSize(&width, &height));
  if (width == 0 || height == 0) throw ImagingError(kUnreadablePicture);
  const PixelLayout layout =
      HasAlpha(factory.get(), frame.get()) ? PixelLayout::kRgba : PixelLayout::kRgb;
  const uint64_t pixels = uint64_t{width} * height;
  CheckCost(width, height, pixels, file.size() + pixels * ChannelCount(layout));
  const int orientation = format == Format::kJpeg ? JpegExifOrientation(file) : 1;
  const WallpaperPlan plan = PlanWallpaper(width, height, orientation);

  // RGBA for every frame (WIC converts grey and indexed frames to it, not to 24-bit RGB); the
  // alpha of an opaque one is dropped row by row.
  ComPtr<IWICBitmapSource> converted;
  Decoded(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), converted.Out()));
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
    Decoded(converted->CopyPixels(&rect, stride, stride * rows, strip.data()));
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
