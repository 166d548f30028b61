// The wallpaper a simulated Q5 received, written as a PNG for a person or a test to look at.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pandrel::sim {

// `rgba`: 240 × 112, premultiplied alpha, as the device receives it. The PNG holds straight alpha,
// each colour rounded to nearest as a canvas would show it. Returns an error message, or "".
std::string WriteWallpaperPng(const std::string& path, std::span<const uint8_t> rgba);

}  // namespace pandrel::sim
