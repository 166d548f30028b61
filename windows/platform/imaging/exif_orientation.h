#pragma once

#include <cstdint>
#include <span>

namespace pandrel::platform::imaging {

// The Orientation tag (1 to 8) of EXIF data: a TIFF structure, optionally after "Exif\0\0" as in
// JPEG's APP1. 1 when absent or unreadable.
int ExifOrientation(std::span<const uint8_t> exif);

}  // namespace pandrel::platform::imaging
