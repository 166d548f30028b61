// The imaging module as the program loads it, against the same conversion linked in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/imaging/imaging_module.h"
#include "platform/imaging/wallpaper_imaging.h"
#include "tests/platform/imaging/image_fixtures.h"

namespace pandrel::platform::imaging {
namespace {

using pandrel::testing::MakeImage;
using pandrel::testing::Save;

// The pixels, or the refusal's message.
std::string Outcome(WallpaperImaging& imaging, const std::string& path) {
  try {
    const std::vector<uint8_t> pixels = imaging.ConvertToWallpaper(path, {});
    // Pixels go into the string byte for byte, zeros included, so that both kinds of outcome can
    // be compared with one ==.
    return std::string(pixels.begin(), pixels.end());
  } catch (const ImagingError& e) {
    return std::string("refused: ") + e.what();
  }
}

// The same seven paths go through the loaded module and through the service linked into the test.
// Whole strings are compared, so pixels must agree byte for byte and refusals word for word.
TEST(WallpaperImagingOnDemandTest, AnswersExactlyAsTheConversionInTheProcess) {
  pandrel::testing::TempDir dir;
  auto picture = MakeImage(640, 480, 3, [](int x, int y, int b) {
    return static_cast<uint8_t>(b == 0 ? x : b == 1 ? y : (x ^ y));
  });
  // The bracketed options go to the saver and not into the file name, so "a.jpg[Q=90]" is found
  // below as a.jpg.
  for (const char* saved : {"a.jpg[Q=90]", "a.png", "a.webp[Q=80]", "a.gif"})
    Save(picture.get(), dir / saved);
  pandrel::testing::WriteBytes(dir / "not-a-picture.png", {'n', 'o', 'p', 'e'});
  struct Case {
    std::string file;
    bool refused;
  };
  const Case cases[] = {{"a.jpg", false},
                        {"a.png", false},
                        {"a.webp", false},
                        {"a.gif", false},
                        {"", true},  // the folder itself
                        {"not-a-picture.png", true},
                        {"missing.jpg", true}};

  WallpaperImagingOnDemand onDemand(IMAGING_MODULE);
  WallpaperImagingService linkedIn;
  for (const Case& c : cases) {
    const std::string path = dir / c.file;
    const std::string loaded = Outcome(onDemand, path);
    EXPECT_EQ(loaded, Outcome(linkedIn, path)) << path;
    // rfind from position 0 tests the prefix only. The refused flag keeps the two sides from
    // passing by failing alike, and the output is cut to 80 characters because the string may hold
    // a whole wallpaper.
    EXPECT_EQ(loaded.rfind("refused: ", 0) == 0, c.refused) << path << ": " << loaded.substr(0, 80);
  }
}

TEST(WallpaperImagingOnDemandTest, AModuleThatCannotBeLoadedRefusesEveryConversionWithTheReason) {
  pandrel::testing::TempDir dir;
  pandrel::testing::WriteBytes(dir / "not-a-module.so", {'n', 'o', 'p', 'e'});
  for (const std::string& module : {dir / "missing.so", dir / "not-a-module.so"}) {
    WallpaperImagingOnDemand imaging(module);
    // The second attempt checks that a failed load is reported again in the same words, not just
    // on first use.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string outcome = Outcome(imaging, "/pictures/holiday.jpg");
      EXPECT_EQ(outcome.rfind("refused: holiday.jpg: The picture decoders cannot be loaded: ", 0),
                0u)
          << outcome;
      // The reason must also name the module's path, which differs between the two rounds.
      EXPECT_NE(outcome.find(module), std::string::npos) << outcome;
    }
  }
}

}  // namespace
}  // namespace pandrel::platform::imaging
