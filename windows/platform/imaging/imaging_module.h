// The wallpaper imaging as a module of its own (pandrel-imaging.so beside the executable), loaded
// on the first conversion: libvips and the decoders it brings in stay out of the program until a
// picture is converted, so they cost nothing before the window's first paint.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/platform_services.h"

namespace pandrel::platform::imaging {

inline constexpr char kImagingModuleFile[] = "pandrel-imaging.so";

// The module's one entry point: a new WallpaperImagingService. Throws ImagingError.
extern "C" WallpaperImaging* PandrelCreateWallpaperImaging();

// Loads the module at `modulePath` on its first conversion; a module that cannot be loaded makes
// every conversion fail with the loader's reason. Safe to call from any thread.
class WallpaperImagingOnDemand final : public WallpaperImaging {
 public:
  explicit WallpaperImagingOnDemand(std::string modulePath);
  std::vector<uint8_t> ConvertToWallpaper(const std::string& path, std::stop_token stop) override;

 private:
  WallpaperImaging& Loaded();

  const std::string modulePath_;
  std::once_flag once_;
  std::unique_ptr<WallpaperImaging> loaded_;
  std::string failure_;
};

}  // namespace pandrel::platform::imaging
