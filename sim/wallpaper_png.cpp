/*
 * Converts a copy of the caller's premultiplied pixels to straight alpha in place, then has
 * GdkPixbuf encode that copy; a wrong size is refused before anything is read.
 */
#include "sim/wallpaper_png.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <vector>

#include "sim/q5/q5_behaviour.h"
#include "support/glib_ptr.h"

namespace pandrel::sim {

std::string WriteWallpaperPng(const std::string& path, std::span<const uint8_t> rgba) {
  if (rgba.size() != kWallpaperBytes) return "not a 240 x 112 RGBA picture";
  std::vector<uint8_t> straight(rgba.begin(), rgba.end());
  for (size_t i = 0; i < straight.size(); i += 4) {
    const unsigned a = straight[i + 3];
    if (a == 255) continue;
    // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
    // colour above its alpha is capped at 255 instead of wrapping.
    for (size_t c = 0; c < 3; ++c)
      straight[i + c] =
          a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
  }
  // The pixbuf borrows these pixels without copying, so `straight` must outlive it.
  pandrel::support::Object<GdkPixbuf> pixbuf{
      gdk_pixbuf_new_from_data(straight.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWallpaperWidth,
                               kWallpaperHeight, kWallpaperWidth * 4, nullptr, nullptr)};
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr);
  pandrel::support::Error error{raw};
  if (saved) return "";
  return error ? error->message : "could not be written";
}

}  // namespace pandrel::sim
