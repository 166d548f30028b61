#pragma once

#include <cstdint>
#include <span>

namespace pandrel::platform::imaging {

// The Orientation tag (1 to 8) of EXIF data: a TIFF structure, optionally after "Exif\0\0" as in
// JPEG's APP1. 1 when absent or unreadable.
int ExifOrientation(std::span<const uint8_t> exif);

// The Orientation of a JPEG file's first Exif APP1 segment, read from the file's own bytes; 1 when
// there is none before the image data.
int JpegExifOrientation(std::span<const uint8_t> jpeg);

}  // namespace pandrel::platform::imaging
