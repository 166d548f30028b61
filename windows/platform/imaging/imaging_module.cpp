/*
 * Creates the service on the heap behind an unmangled name that dlsym can find.
 */
#include "platform/imaging/imaging_module.h"

#include "platform/imaging/wallpaper_imaging.h"

namespace pandrel::platform::imaging {

extern "C" WallpaperImaging* PandrelCreateWallpaperImaging() {
  return new WallpaperImagingService();
}

}  // namespace pandrel::platform::imaging
