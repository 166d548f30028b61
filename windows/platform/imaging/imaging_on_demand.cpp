/*
 * Loads the decoder module when a conversion first needs it and forwards conversions to the
 * service it creates. Loaded does the loading once and keeps either the service or the reason it
 * failed; ConvertToWallpaper adds the file's name to that reason.
 */
#include <dlfcn.h>

#include "platform/imaging/imaging_module.h"
#include "platform/platform_files.h"

namespace pandrel::platform::imaging {

WallpaperImagingOnDemand::WallpaperImagingOnDemand(std::string modulePath)
    : modulePath_(std::move(modulePath)) {}

WallpaperImaging& WallpaperImagingOnDemand::Loaded() {
  // The lambda returns normally after a failed load, so call_once counts it as done: later calls
  // throw the stored reason instead of trying again.
  std::call_once(once_, [this] {
    // Never closed: libvips cannot be unloaded once started.
    void* module = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* error = module ? nullptr : dlerror();
    auto* create = module ? reinterpret_cast<decltype(&PandrelCreateWallpaperImaging)>(
                                dlsym(module, "PandrelCreateWallpaperImaging"))
                          : nullptr;
    // dlerror describes the latest failure, so it is read straight after dlsym.
    if (module && !create) error = dlerror();
    if (!create) {
      failure_ = std::string("The picture decoders cannot be loaded: ") +
                 (error ? error : "no reason given");
      return;
    }
    try {
      loaded_.reset(create());
    } catch (const ImagingError& e) {
      failure_ = e.what();
    }
  });
  if (!loaded_) throw ImagingError(failure_);
  return *loaded_;
}

std::vector<uint8_t> WallpaperImagingOnDemand::ConvertToWallpaper(const std::string& path,
                                                                  std::stop_token stop) {
  WallpaperImaging* imaging = nullptr;
  try {
    imaging = &Loaded();
  } catch (const ImagingError& e) {
    // As every refusal of a conversion does, the message starts with the file's name.
    throw ImagingError(std::string(FileName(path)) + ": " + e.what());
  }
  return imaging->ConvertToWallpaper(path, std::move(stop));
}

}  // namespace pandrel::platform::imaging
