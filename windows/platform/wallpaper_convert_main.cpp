// pandrel-wallpaper-convert IMAGE OUT.rgba: the platform's wallpaper conversion of one picture, as
// the 240 x 112 premultiplied RGBA bytes the device takes. On refusal: one line on stderr and
// exit status 1 (2 for a wrong command line).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/wic/wic_wallpaper_imaging.h"
#include "support/win32_text.h"
#else
#include "platform/imaging/wallpaper_imaging.h"
#endif

namespace {

// The arguments as UTF-8 (on Windows the C runtime's argv is in the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(pandrel::support::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
#else
  return {argv, argv + argc};
#endif
}

std::filesystem::path PathOf(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(pandrel::support::WideFromUtf8(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = Arguments(argc, argv);
  if (arguments.size() != 3) {
    std::fprintf(stderr, "usage: pandrel-wallpaper-convert IMAGE OUT.rgba\n");
    return 2;
  }
  try {
#ifdef _WIN32
    pandrel::platform::wic::WicWallpaperImaging imaging;
#else
    pandrel::platform::imaging::WallpaperImagingService imaging;
#endif
    const std::vector<uint8_t> pixels = imaging.ConvertToWallpaper(arguments[1], {});
    std::ofstream out(PathOf(arguments[2]), std::ios::binary);
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "pandrel-wallpaper-convert: cannot write %s\n", arguments[2].c_str());
      return 1;
    }
    return 0;
  } catch (const pandrel::platform::ImagingError& e) {
    std::fprintf(stderr, "pandrel-wallpaper-convert: %s\n", e.what());
    return 1;
  }
}
