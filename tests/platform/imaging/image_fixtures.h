// Pictures made on the spot with libvips and ImageMagick, for the imaging tests and benchmark.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.h"

namespace pandrel::testing {

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// 8-bit pixels, band by band from value(x, y, band).
Image MakeImage(int width, int height, int bands,
                const std::function<uint8_t(int x, int y, int band)>& value);

// Saves by the path's suffix, with libvips options in brackets: "a.jpg[Q=90]". Throws on failure.
void Save(VipsImage* image, const std::string& path);

// Runs ImageMagick's convert with these arguments; throws if it fails.
void RunConvert(const std::vector<std::string>& arguments);

std::vector<uint8_t> ReadBytes(const std::string& path);
// Makes a baseline or progressive JPEG's frame header declare width x height.
void DeclareJpegSize(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace pandrel::testing
