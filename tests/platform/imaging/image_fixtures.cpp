/*
 * Builds pictures in memory, saves them through libvips or ImageMagick, and moves raw bytes to and
 * from disk so that a test can alter a file in between. MakeImage hands out an owning Image, whose
 * raw pointer goes to Save. Failures reported by libvips or convert become std::runtime_error,
 * which ends a test at the cause.
 */
#include "tests/platform/imaging/image_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace pandrel::testing {

Image MakeImage(int width, int height, int bands,
                const std::function<uint8_t(int, int, int)>& value) {
  if (VIPS_INIT("fixtures") != 0) throw std::runtime_error("libvips does not start");
  std::vector<uint8_t> pixels(size_t(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int b = 0; b < bands; ++b) pixels[(size_t(y) * width + x) * bands + b] = value(x, y, b);
    }
  }
  // libvips takes a copy here, so the vector may go away on return while the image lives on.
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                     bands, VIPS_FORMAT_UCHAR);
  if (!image) throw std::runtime_error(vips_error_buffer());
  if (bands < 3) image->Type = VIPS_INTERPRETATION_B_W;
  return Image(image);
}

void Save(VipsImage* image, const std::string& path) {
  if (vips_image_write_to_file(image, path.c_str(), nullptr) != 0) {
    const std::string text = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("saving " + path + ": " + text);
  }
}

void RunConvert(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"/usr/bin/convert"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of all, which must not change again before the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run /usr/bin/convert");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("convert failed");
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void DeclareJpegSize(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height) {
  // From a marker at i follow length (2 bytes), precision (1), height (2) and width (2), high byte
  // first, so 60000 goes in as 0xEA, 0x60. The bound keeps i + 8 inside the data. Only the first
  // match is changed; without one the bytes stay as they were.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      break;
    }
  }
}

}  // namespace pandrel::testing
