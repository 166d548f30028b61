// What every wallpaper backend checks before decoding: the format by the file's signature, and the
// cost of a picture from its headers.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

namespace pandrel::platform::imaging {

// Pictures are refused before decoding when they would cost more than these.
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;
inline constexpr uint64_t kMaxDecodedPixels = 50'000'000;    // at the scale decoded
inline constexpr uint64_t kMaxDecodingBytes = 384ull << 20;  // the file plus the decoder's buffers

inline constexpr char kUnsupportedFormatMessage[] =
    "The file is not a picture in a supported format (PNG, JPEG, BMP or WebP; GIF chosen under "
    "All Files)";

enum class Format { kJpeg, kPng, kGif, kWebp, kBmp, kUnknown };

// By the file's first 16 bytes, never its name.
Format DetectFormat(std::span<const uint8_t> start);

// Throws ImagingError when decoding would take too long or too much memory.
void CheckCost(uint32_t width, uint32_t height, uint64_t decodedPixels, uint64_t bytes);

// Checked once per row: a conversion asked to stop ends within one row of decoding.
void ThrowIfStopped(const std::stop_token& stop);

}  // namespace pandrel::platform::imaging
