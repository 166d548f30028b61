// Converts one picture in a process of its own, so that a test can watch its memory and time:
// prints the error text and exits 1 on refusal; with a second argument saves the result as PNG.
#include <vips/vips.h>

#include <cstdio>

#include "platform/imaging/wallpaper_imaging.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    pandrel::platform::imaging::WallpaperImagingService imaging;
    std::vector<uint8_t> out = imaging.ConvertToWallpaper(argv[1], {});
    if (argc > 2) {
      VipsImage* image =
          vips_image_new_from_memory(out.data(), out.size(), 240, 112, 4, VIPS_FORMAT_UCHAR);
      if (!image || vips_image_write_to_file(image, argv[2], nullptr) != 0) return 2;
      g_object_unref(image);
    }
    std::puts("converted");
    return 0;
  } catch (const pandrel::platform::ImagingError& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
}
