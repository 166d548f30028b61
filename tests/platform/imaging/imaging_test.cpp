/*
 * Converts pictures made at run time to wallpapers and checks the 240 x 112 RGBA bytes that come
 * back, or the ImagingError thrown instead. The conversion tests share a fixture with a temporary
 * folder and a service: a picture is built, saved there, converted, and compared at chosen pixels
 * or throughout. Expected values come from arithmetic on the source or from libvips' own reading
 * of the same file. Towards the end, tests damage the bytes of good files, request a stop, drive
 * the JPEG and WebP decoders directly, and use one service from several threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "platform/imaging/image_format.h"
#include "platform/imaging/jpeg_decoder.h"
#include "platform/imaging/wallpaper_geometry.h"
#include "platform/imaging/wallpaper_imaging.h"
#include "platform/imaging/webp_decoder.h"
#include "tests/platform/imaging/image_fixtures.h"

namespace pandrel::platform::imaging {
namespace {

using pandrel::testing::MakeImage;
using pandrel::testing::Save;

// The output size that the expectations below are worked out for. At 4 bytes a pixel it makes 240
// * 112 * 4 = 107,520 bytes.
constexpr int kW = 240;
constexpr int kH = 112;

struct Rgba {
  int r, g, b, a;
};

Rgba PixelAt(const std::vector<uint8_t>& out, int x, int y) {
  // Rows follow each other without padding, so pixel (60, 28) starts at byte (28 * 240 + 60) * 4 =
  // 27,120.
  const uint8_t* p = &out[(size_t(y) * kW + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The tolerance applies to each channel by itself, alpha included, and 0 asks for equality.
void ExpectNear(const Rgba& got, const Rgba& want, int tolerance, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, tolerance) << where;
  EXPECT_NEAR(got.g, want.g, tolerance) << where;
  EXPECT_NEAR(got.b, want.b, tolerance) << where;
  EXPECT_NEAR(got.a, want.a, tolerance) << where;
}

class WallpaperImagingTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Convert(const std::string& path) {
    std::vector<uint8_t> out = imaging_.ConvertToWallpaper(path, {});
    // This is EXPECT because gtest's ASSERT macros return without a value and so cannot be used in
    // a function that returns one.
    EXPECT_EQ(out.size(), 107'520u);
    return out;
  }
  pandrel::testing::TempDir dir_;
  WallpaperImagingService imaging_;
};

// The wanted values are scaled width, scaled height, left and top. The larger of the two scales
// wins, so that the picture covers the wallpaper, and the surplus is cut evenly. For 1080 x 1920
// the scale is 240 / 1080, the height 426.7 rounds to 427, and (427 - 112) / 2 = 157.5 drops to
// 157. For 481 x 224 the height decides: 240.5 becomes 241, and the one spare column gives a left
// offset of 0.
TEST(WallpaperGeometryTest, WorkedTable) {
  struct Row {
    uint32_t w, h;
    WallpaperGeometry want;
  };
  const Row rows[] = {
      {240, 112, {240, 112, 0, 0}},     {480, 224, {240, 112, 0, 0}},
      {481, 224, {241, 112, 0, 0}},     {1920, 1080, {240, 135, 0, 11}},
      {1080, 1920, {240, 427, 0, 157}}, {4000, 3000, {240, 180, 0, 34}},
      {3000, 500, {672, 112, 216, 0}},  {100, 50, {240, 120, 0, 4}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ComputeWallpaperGeometry(row.w, row.h), row.want) << row.w << " x " << row.h;
  }
}

TEST_F(WallpaperImagingTest, PictureOfWallpaperSizeComesBackPixelForPixel) {
  // The fixed seed makes the noise the same in every run. Noise shows up resampling or a shift by
  // one pixel, which a smooth picture could hide.
  std::mt19937 random(7);
  std::vector<uint8_t> noise(kW * kH * 3);
  for (auto& v : noise) v = static_cast<uint8_t>(random());
  auto image =
      MakeImage(kW, kH, 3, [&](int x, int y, int b) { return noise[(y * kW + x) * 3 + b]; });
  Save(image.get(), dir_ / "exact.png");
  const auto out = Convert(dir_ / "exact.png");
  for (int i = 0; i < kW * kH; ++i) {
    ASSERT_EQ(out[i * 4], noise[i * 3]) << i;
    ASSERT_EQ(out[i * 4 + 1], noise[i * 3 + 1]) << i;
    ASSERT_EQ(out[i * 4 + 2], noise[i * 3 + 2]) << i;
    ASSERT_EQ(out[i * 4 + 3], 255) << i;
  }
}

// 8 x 8 blocks of one colour each, telling their column and row: reduced by exactly 8 they become
// single pixels, so the output shows which rows of the 240 x 135 scaled picture it holds.
TEST_F(WallpaperImagingTest, FullHdKeepsRows11To122OfItsScaledPicture) {
  // The block numbers reach 239 across and 134 down, so both fit in a byte without wrapping.
  auto image = MakeImage(1920, 1080, 3, [](int x, int y, int b) {
    return static_cast<uint8_t>(b == 0 ? x / 8 : b == 1 ? y / 8 : 77);
  });
  Save(image.get(), dir_ / "hd.png");
  const auto out = Convert(dir_ / "hd.png");
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const Rgba p = PixelAt(out, x, y);
      ASSERT_EQ(p.r, x) << x << "," << y;
      // The scaled picture has 135 rows, 23 too many, and half of that rounds down to 11. Output
      // row 0 therefore shows block row 11 and output row 111 shows block row 122.
      ASSERT_EQ(p.g, y + 11) << x << "," << y;
      ASSERT_EQ(p.b, 77);
    }
  }
}

// Ramps survive linear enlargement, so each output row tells where in the 240 x 120 picture it
// sits.
TEST_F(WallpaperImagingTest, SmallPictureKeepsRows4To115OfItsEnlargement) {
  // The ramps end at 2 * 99 = 198 and 5 * 49 = 245, just steep enough to tell positions apart and
  // still within a byte.
  auto image = MakeImage(100, 50, 3, [](int x, int y, int b) {
    return static_cast<uint8_t>(b == 0 ? 2 * x : b == 1 ? 5 * y : 0);
  });
  Save(image.get(), dir_ / "small.png");
  const auto out = Convert(dir_ / "small.png");
  // Maps the centre of a scaled pixel back to a source index, held at the edge pixels. Output row
  // 0 is scaled row 4: 4.5 * 50 / 120 - 0.5 = 1.375, which makes the expected green 6.9. Column 0
  // gives -0.29 and is clamped to 0.
  auto at = [](double scaledIndex, double step, double last) {
    return std::clamp((scaledIndex + 0.5) * step - 0.5, 0.0, last);
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const Rgba p = PixelAt(out, x, y);
      ASSERT_NEAR(p.r, 2 * at(x, 100.0 / 240, 99), 1) << x << "," << y;
      ASSERT_NEAR(p.g, 5 * at(y + 4, 50.0 / 120, 49), 1) << x << "," << y;
    }
  }
}

// Twice the wallpaper's size, so that the reduction must weigh colours by alpha: clear red must not
// bleed into its half-transparent neighbour.
TEST_F(WallpaperImagingTest, TransparentAreasArePremultiplied) {
  // The border between the halves lies at source column 240, which the reduction by two puts at
  // output column 120. No output pixel straddles it, though a wider filter can still reach across.
  auto image = MakeImage(2 * kW, 2 * kH, 4, [](int x, int, int b) {
    static constexpr uint8_t clear[] = {255, 0, 0, 0}, half[] = {200, 100, 50, 128};
    return x < kW ? clear[b] : half[b];
  });
  for (const std::string file : {"alpha.png", "alpha.webp"}) {
    // Lossless WebP keeps the compression from shifting the colours, so one tolerance serves both
    // files.
    Save(image.get(), dir_ / file + (file.ends_with("webp") ? "[lossless]" : ""));
    const auto out = Convert(dir_ / file);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (x < kW / 2) {
          // Where alpha is 0, premultiplied red must be 0 too, although the file stores 255 there.
          ASSERT_EQ(std::memcmp(&out[(y * kW + x) * 4], "\0\0\0\0", 4), 0)
              << file << " " << x << "," << y;
        } else {
          // Each colour is multiplied by 128 / 255: 200 becomes 100.4, 100 becomes 50.2 and 50
          // becomes 25.1.
          ExpectNear(PixelAt(out, x, y), {100, 50, 25, 128}, 1, file + " half");
        }
      }
    }
  }
}

// Four flat quadrants; every format should bring them back at the quadrants' centres.
constexpr Rgba kQuadrants[] = {
    {230, 30, 30, 255}, {30, 200, 40, 255}, {40, 50, 220, 255}, {240, 240, 240, 255}};

pandrel::testing::Image QuadrantPicture(int width, int height, int bands = 3) {
  return MakeImage(width, height, bands, [=](int x, int y, int b) {
    // The index counts 2 for the lower half and 1 for the right half, so the order is top left,
    // top right, bottom left, bottom right. With four bands the last one is the opaque alpha.
    const Rgba& q = kQuadrants[(y >= height / 2) * 2 + (x >= width / 2)];
    return static_cast<uint8_t>(b == 0 ? q.r : b == 1 ? q.g : b == 2 ? q.b : q.a);
  });
}

// The probes sit at a quarter and three quarters of each side, far from the borders where scaling
// and lossy formats mix neighbouring colours.
void ExpectQuadrants(const std::vector<uint8_t>& out, int tolerance, const std::string& what) {
  ExpectNear(PixelAt(out, 60, 28), kQuadrants[0], tolerance, what + " top left");
  ExpectNear(PixelAt(out, 180, 28), kQuadrants[1], tolerance, what + " top right");
  ExpectNear(PixelAt(out, 60, 84), kQuadrants[2], tolerance, what + " bottom left");
  ExpectNear(PixelAt(out, 180, 84), kQuadrants[3], tolerance, what + " bottom right");
}

// The same picture in 16 bits per channel.
pandrel::testing::Image Deep(VipsImage* image) {
  VipsImage* scaled = nullptr;
  VipsImage* deep = nullptr;
  // The factor 257 takes 255 to exactly 65535 and repeats each byte in both halves of the 16-bit
  // value: 30 (0x1E) becomes 7710 (0x1E1E). Reducing to 8 bits can thus give back the original
  // colour.
  EXPECT_EQ(vips_linear1(image, &scaled, 257.0, 0.0, nullptr), 0);
  EXPECT_EQ(vips_cast_ushort(scaled, &deep, nullptr), 0);
  // The cast image holds its own reference to its input, so this one can be dropped before any
  // pixel has been computed.
  g_object_unref(scaled);
  // The pixel format and the colour interpretation are separate fields, and this one has to say
  // 16-bit RGB to match the cast.
  deep->Type = VIPS_INTERPRETATION_RGB16;
  return pandrel::testing::Image(deep);
}

// Each case writes its file with its own maker, and the quadrants are then checked with a
// tolerance that suits the format: 0 where nothing is lost, more for lossy coding, palettes and
// reduced bit depth. The pictures q.png and qa.png come first because the ImageMagick cases read
// them.
TEST_F(WallpaperImagingTest, EveryFormatOfTheFilterListLoads) {
  auto image = QuadrantPicture(480, 224);
  Save(image.get(), dir_ / "q.png");
  auto withAlpha = QuadrantPicture(480, 224, 4);
  Save(withAlpha.get(), dir_ / "qa.png");
  struct Case {
    std::string file;
    std::function<void(const std::string&)> make;
    int tolerance;
  };
  auto vips = [&](const std::string& options) {
    // The options are captured by copy because the returned function outlives this call's
    // parameter. The image stays a reference, as it lives until the end of the test.
    return [&, options](const std::string& path) { Save(image.get(), path + options); };
  };
  auto magick = [&](const std::string& from, const std::vector<std::string>& options,
                    const std::string& format) {
    // All three parameters are copied, since the makers run only in the loop below, after this
    // call has returned. The captured this is needed for dir_.
    return [=, this](const std::string& path) {
      std::vector<std::string> args{dir_ / from};
      args.insert(args.end(), options.begin(), options.end());
      // The format in front of the path overrules the suffix, which is how bmp.jpg comes to hold
      // BMP data.
      args.push_back(format + ":" + path);
      pandrel::testing::RunConvert(args);
    };
  };
  const Case cases[] = {
      {"a.png", vips(""), 0},
      {"deep.png", [&](const std::string& path) { Save(Deep(image.get()).get(), path); }, 1},
      {"palette.png", vips("[palette]"), 8},
      {"a.jpg", vips("[Q=95]"), 8},
      {"progressive.jpg", vips("[Q=95,interlace]"), 8},
      {"a.webp", vips("[Q=95]"), 10},
      {"lossless.webp", vips("[lossless]"), 0},
      {"a.gif", vips(""), 6},
      {"a.tif.png", vips(""), 0},  // named wrongly: the data decides
      {"a24.bmp", magick("q.png", {"-type", "TrueColor"}, "BMP3"), 0},
      {"a8.bmp", magick("q.png", {"-type", "Palette"}, "BMP3"), 0},
      {"a32.bmp", magick("qa.png", {}, "BMP"), 0},
      {"a565.bmp", magick("q.png", {"-define", "bmp:subtype=RGB565"}, "BMP"), 8},
      {"os2.bmp", magick("q.png", {"-type", "TrueColor"}, "BMP2"), 0},
      {"bmp.jpg", magick("q.png", {"-type", "TrueColor"}, "BMP3"), 0},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.file);
    c.make(path);
    // Catching here turns a refused format into one failure with its name and lets the remaining
    // cases run.
    try {
      ExpectQuadrants(Convert(path), c.tolerance, c.file);
    } catch (const ImagingError& e) {
      ADD_FAILURE() << c.file << ": " << e.what();
    }
  }
}

// JPEG carries no alpha, so the conversion has to fill it in. Noise of a size that needs both
// scaling and cutting checks this at every pixel.
TEST_F(WallpaperImagingTest, JpegIsOpaqueEverywhere) {
  std::mt19937 random(3);
  auto image =
      MakeImage(640, 480, 3, [&](int, int, int) { return static_cast<uint8_t>(random()); });
  Save(image.get(), dir_ / "noise.jpg[Q=90]");
  const auto out = Convert(dir_ / "noise.jpg");
  for (size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 255) << i;
}

TEST_F(WallpaperImagingTest, GreyAndCmykJpegsComeOutInRgb) {
  // One band makes a true greyscale file, whose value must come back equal in red, green and blue.
  auto grey = MakeImage(480, 224, 1,
                        [](int x, int, int) { return static_cast<uint8_t>(x < 240 ? 40 : 200); });
  Save(grey.get(), dir_ / "grey.jpg[Q=95]");
  const auto greyOut = Convert(dir_ / "grey.jpg");
  ExpectNear(PixelAt(greyOut, 60, 56), {40, 40, 40, 255}, 3, "grey dark");
  ExpectNear(PixelAt(greyOut, 180, 56), {200, 200, 200, 255}, 3, "grey light");

  // CMYK through ImageMagick, which marks it as Adobe does (stored inverted, no profile).
  auto image = QuadrantPicture(480, 224);
  Save(image.get(), dir_ / "q.png");
  pandrel::testing::RunConvert(
      {dir_ / "q.png", "-colorspace", "CMYK", "-quality", "95", dir_ / "cmyk.jpg"});
  const auto out = Convert(dir_ / "cmyk.jpg");
  // The reference: libvips' own conversion of the file to sRGB, with the same fallback CMYK
  // profile.
  VipsImage* loaded = vips_image_new_from_file((dir_ / "cmyk.jpg").c_str(), nullptr);
  ASSERT_NE(loaded, nullptr);
  // Each libvips result passes to an Image before the next assertion, so an early return still
  // releases it.
  pandrel::testing::Image file(loaded);
  VipsImage* converted = nullptr;
  ASSERT_EQ(vips_icc_transform(file.get(), &converted, "srgb", nullptr), 0);
  pandrel::testing::Image srgb(converted);
  const int probes[4][2] = {{60, 28}, {180, 28}, {60, 84}, {180, 84}};
  for (const auto& probe : probes) {
    double* values = nullptr;
    int n = 0;
    // The file is 480 x 224, exactly twice the output, so output pixel (60, 28) matches file pixel
    // (120, 56). libvips allocates the values, and the caller frees them.
    ASSERT_EQ(vips_getpoint(srgb.get(), &values, &n, probe[0] * 2, probe[1] * 2, nullptr), 0);
    // The conversion to int drops fractions, which the tolerance of 3 also has to absorb.
    const Rgba want{int(values[0]), int(values[1]), int(values[2]), 255};
    g_free(values);
    ExpectNear(PixelAt(out, probe[0], probe[1]), want, 3, "cmyk");
  }
}

TEST_F(WallpaperImagingTest, AnimationsGiveTheirFirstFrame) {
  // Two 300 x 140 frames stacked: red, then blue.
  auto frames = MakeImage(300, 280, 3, [](int, int y, int b) {
    return static_cast<uint8_t>((y < 140 ? b == 0 : b == 2) ? 255 : 0);
  });
  // Tells the savers to cut the 280 rows into pages of 140. Without it they would write one tall
  // still picture.
  vips_image_set_int(frames.get(), "page-height", 140);
  for (const std::string file : {"anim.gif", "anim.webp"}) {
    Save(frames.get(), (dir_ / (file + (file.ends_with("webp") ? "[lossless]" : ""))));
    const std::vector<uint8_t> bytes = pandrel::testing::ReadBytes(dir_ / file);
    // Makes sure that the file really is animated. A still picture would make the checks below say
    // nothing about choosing a frame.
    ASSERT_NE(
        std::string(bytes.begin(), bytes.end()).find(file.ends_with("webp") ? "ANIM" : "NETSCAPE"),
        std::string::npos)
        << file << " was saved without its animation";
    const auto out = Convert(dir_ / file);
    ExpectNear(PixelAt(out, 10, 10), {255, 0, 0, 255}, 2, file + " first frame");
    // This probe tells the first frame from the whole strip. Scaled to 240 x 224 and cut from row
    // 56, the strip would show its row 156 here, which lies in the blue half that begins at row
    // 112.
    ExpectNear(PixelAt(out, 230, 100), {255, 0, 0, 255}, 2, file + " first frame");
  }
}

// Each EXIF orientation against libvips' own turning of the same file: the wallpaper shows the
// picture upright, scaled and cut from its shown size.
TEST_F(WallpaperImagingTest, ExifOrientationIsRespected) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    // Orientations 5 to 8 swap the sides, so 250 x 520 is stored to be shown as 520 x 250. That
    // shape scales to 240 x 115 and loses rows, while choosing the size before turning would give
    // a tall picture and a quite different cut.
    auto stored = QuadrantPicture(orientation >= 5 ? 250 : 480, orientation >= 5 ? 520 : 224);
    // Sets only the tag. The pixels are stored as they are, and turning them is left to the
    // reader.
    vips_image_set_int(stored.get(), VIPS_META_ORIENTATION, orientation);
    const std::string path = (dir_ / ("turned" + std::to_string(orientation) + ".jpg"));
    Save(stored.get(), path + "[Q=95]");
    VipsImage* loaded = vips_image_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(loaded, nullptr);
    pandrel::testing::Image file(loaded);
    VipsImage* turned = nullptr;
    ASSERT_EQ(vips_autorot(file.get(), &turned, nullptr), 0);
    pandrel::testing::Image shown(turned);
    ASSERT_EQ(shown->Xsize, orientation >= 5 ? 520 : 480);  // shown landscape whatever is stored
    const auto out = Convert(path);
    // The quadrant centres of the shown picture land at the output's quadrant centres.
    const int probes[4][2] = {{60, 28}, {180, 28}, {60, 84}, {180, 84}};
    for (const auto& probe : probes) {
      double want[3];
      // The shown picture is sampled at its own quadrant centres: for a width of 520, at column
      // 130 or 390. The flat quadrants make the small offset from the cut harmless.
      const int sx = probe[0] < 120 ? shown->Xsize / 4 : shown->Xsize * 3 / 4;
      const int sy = probe[1] < 56 ? shown->Ysize / 4 : shown->Ysize * 3 / 4;
      double* values = nullptr;
      int n = 0;
      ASSERT_EQ(vips_getpoint(shown.get(), &values, &n, sx, sy, nullptr), 0);
      // The values are copied out because the array is freed before the comparison.
      for (int b = 0; b < 3; ++b) want[b] = values[b];
      g_free(values);
      ExpectNear(PixelAt(out, probe[0], probe[1]), {int(want[0]), int(want[1]), int(want[2]), 255},
                 8, std::to_string(probe[0]) + "," + std::to_string(probe[1]));
    }
  }
}

// Builds an RGB profile in memory with lcms: a D65 white point, the Display P3 primaries and the
// sRGB tone curve. The test therefore needs no profile file on the machine.
std::vector<uint8_t> DisplayP3Profile() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // The order is exponent, slope and offset of the power part, slope of the linear part, and the
  // input value where the two meet.
  const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  // One curve serves all three channels, so it is freed once, after the profile has been saved and
  // closed.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsUInt32Number size = 0;
  // With no buffer this call only reports the size. The second call fills the vector allocated to
  // that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

TEST_F(WallpaperImagingTest, DisplayP3IsConvertedToSrgb) {
  const std::vector<uint8_t> p3 = DisplayP3Profile();
  // Left: pure red; right: a colour well inside both gamuts, which moves visibly when converted.
  auto image = MakeImage(480, 224, 3, [](int x, int, int b) {
    static constexpr uint8_t red[] = {255, 0, 0}, warm[] = {200, 120, 80};
    return x < 240 ? red[b] : warm[b];
  });
  // Attaches the profile without touching the pixels, so the same numbers now mean P3 colours.
  vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, p3.data(), p3.size());
  for (const std::string file : {"p3.jpg[Q=100,subsample_mode=off]", "p3.png"}) {
    Save(image.get(), dir_ / file);
    // The saver's options are not part of the file name, so they are cut off at the bracket. Names
    // without one are kept whole, because find then returns npos.
    const auto out = Convert((dir_ / (file.substr(0, file.find('[')))));
    ExpectNear(PixelAt(out, 60, 56), {255, 0, 0, 255}, 3, file + " red");
    // A conversion that ignored the profile would leave 200, 120, 80 here, 13 away in red and well
    // beyond the tolerance. The red half cannot show this, since P3 red lies outside sRGB and is
    // clipped to 255, 0, 0.
    ExpectNear(PixelAt(out, 180, 56), {213, 115, 70, 255}, 3, file + " warm");
  }
}

// The bytes of a PNG chunk with its CRC.
void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  auto be32 = [&](uint32_t v) {
    // PNG stores its numbers with the high byte first: a length of 13 becomes 0, 0, 0, 13.
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(v >> s));
  };
  be32(static_cast<uint32_t>(data.size()));
  // Taken after the length has been written, because the CRC covers the type and the data but not
  // the length.
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  // CRC-32 bit by bit, low bit first: it starts from all ones and is stored inverted. A wrong sum
  // could get the file refused for damage before its size is looked at.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = start; i < png.size(); ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  be32(~crc);
}

// The signature and checksums are valid, but the few bytes of IDAT cannot fill a large declared
// size. A refusal as too large must therefore come from the header: 60000 x 60000 at 4 bytes a
// pixel would take 14.4 GB.
std::vector<uint8_t> PngDeclaring(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  AppendChunk(png, "IHDR",
              {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
               uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height),
               8, 6, 0, 0, 0});
  AppendChunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  AppendChunk(png, "IEND", {});
  return png;
}

// A real JPEG whose frame header is made to declare width x height.
std::vector<uint8_t> JpegDeclaring(const std::string& path, bool progressive, uint16_t width,
                                   uint16_t height) {
  // The real picture is only 64 x 64, so the file stays small whatever its header declares.
  auto image = QuadrantPicture(64, 64);
  Save(image.get(), path + (progressive ? "[interlace]" : ""));
  std::vector<uint8_t> jpeg = pandrel::testing::ReadBytes(path);
  pandrel::testing::DeclareJpegSize(jpeg, width, height);
  return jpeg;
}

TEST_F(WallpaperImagingTest, HostileFilesAreRefusedWithAClearMessage) {
  auto image = QuadrantPicture(480, 224);
  for (const char* f : {"good.png", "good.jpg", "good.gif", "good.webp"})
    Save(image.get(), dir_ / f);
  pandrel::testing::RunConvert(
      {dir_ / "good.png", "-type", "TrueColor", "BMP3:" + (dir_ / "good.bmp")});
  auto cut = [&](const char* file) {
    std::vector<uint8_t> bytes = pandrel::testing::ReadBytes(dir_ / file);
    // Keeping the first two thirds leaves the start of the file as it was and breaks off later:
    // 900 bytes become 600.
    bytes.resize(bytes.size() * 2 / 3);
    return bytes;
  };
  std::vector<uint8_t> gif = pandrel::testing::ReadBytes(dir_ / "good.gif");
  // Logical screen and first frame both 65535 x 65535.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  // The search starts behind the 13 bytes of header and screen descriptor. An image descriptor is
  // 0x2C, then left and top, then width and height at offsets 5 to 8. Asking for left and top to
  // be 0 makes it unlikely that a palette byte of 0x2C is taken for one.
  for (size_t i = 13; i + 9 < gif.size(); ++i) {
    if (gif[i] == 0x2C && gif[i + 1] == 0 && gif[i + 2] == 0 && gif[i + 3] == 0 &&
        gif[i + 4] == 0) {
      gif[i + 5] = gif[i + 6] = gif[i + 7] = gif[i + 8] = 0xFF;
      break;
    }
  }
  // Pictures that fail while the decoder reads their headers (it must free what it holds).
  std::vector<uint8_t> headerCut = pandrel::testing::ReadBytes(dir_ / "good.jpg");
  // A JPEG quantization table alone needs 64 entries, so 40 bytes end long before any pixel data.
  headerCut.resize(40);
  const std::vector<uint8_t> noImage{0xFF, 0xD8, 0xFF, 0xD9};
  const std::vector<uint8_t> badMarker{0xFF, 0xD8, 0xFF, 0x01, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
  const std::string text = "Not a picture at all, just a few words.\n";
  struct Case {
    std::string file;
    std::vector<uint8_t> bytes;
    std::string message;  // a part of the expected message, or "" for any
  };
  // The damaged files fail with the decoders' own wording, so any message will do for them, apart
  // from the cut BMP. The oversized ones must be refused for their size. At 30000 x 12000 the wide
  // progressive JPEG has a tenth of the pixels of the 60000 x 60000 ones and still has to be too
  // large.
  const Case cases[] = {
      {"words.png", {text.begin(), text.end()}, "not a picture in a supported format"},
      {"empty.jpg", {}, "not a picture in a supported format"},
      {"cut.png", cut("good.png"), ""},
      {"cut.jpg", cut("good.jpg"), ""},
      {"header-cut.jpg", headerCut, ""},
      {"no-image.jpg", noImage, ""},
      {"bad-marker.jpg", badMarker, ""},
      {"cut.gif", cut("good.gif"), ""},
      {"cut.webp", cut("good.webp"), ""},
      {"cut.bmp", cut("good.bmp"), "truncated"},
      {"huge.png", PngDeclaring(60000, 60000), "too large"},
      {"huge.jpg", JpegDeclaring(dir_ / "h.jpg", false, 60000, 60000), "too large"},
      {"huge-progressive.jpg", JpegDeclaring(dir_ / "hp.jpg", true, 60000, 60000), "too large"},
      {"wide-progressive.jpg", JpegDeclaring(dir_ / "wp.jpg", true, 30000, 12000), "too large"},
      {"huge.gif", gif, "too large"},
  };
  for (const Case& c : cases) {
    pandrel::testing::WriteBytes(dir_ / c.file, c.bytes);
    try {
      imaging_.ConvertToWallpaper(dir_ / c.file, {});
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const ImagingError& e) {
      const std::string message = e.what();
      EXPECT_FALSE(message.empty()) << c.file;
      // Library messages often end in a line break, which must not reach the text given to the
      // user.
      EXPECT_TRUE(message.back() != '\n' && message.back() != ' ') << c.file;
      // An empty expected part is found at position 0, so those cases pass with any message.
      EXPECT_NE(message.find(c.message), std::string::npos) << c.file << ": " << message;
      EXPECT_EQ(message.rfind(c.file + ": ", 0), 0u) << "the message names the file: " << message;
    }
  }
  EXPECT_THROW(imaging_.ConvertToWallpaper(dir_ / "missing.png", {}), ImagingError);
  EXPECT_THROW(imaging_.ConvertToWallpaper(dir_ / "", {}), ImagingError);  // the folder itself
  // A named pipe that no writer ever opens, and a device that never ends: refused at once.
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  for (const std::string& path : {dir_ / "pipe.png", std::string("/dev/zero")}) {
    try {
      imaging_.ConvertToWallpaper(path, {});
      ADD_FAILURE() << path << " was accepted";
    } catch (const ImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("It is not a regular file"), std::string::npos)
          << path << ": " << e.what();
    }
  }
}

TEST_F(WallpaperImagingTest, AConversionAskedToStopEndsWithAnError) {
  std::stop_source stopped;
  // The stop is requested before any conversion begins, so each format has to notice a token that
  // is already set.
  stopped.request_stop();
  auto image = QuadrantPicture(960, 448, 3);
  for (const char* f : {"s.png", "s.jpg", "s.webp", "s.gif"}) {
    Save(image.get(), dir_ / f);
    EXPECT_THROW(imaging_.ConvertToWallpaper(dir_ / f, stopped.get_token()), ImagingError) << f;
  }
}

// A large picture spends its time inside libjpeg (every scan of a progressive file is read in
// Start) or inside libwebp: both look at the token there, not only between rows.
TEST_F(WallpaperImagingTest, TheDecodersStopInsideTheirOwnDecoding) {
  auto image = QuadrantPicture(960, 448, 3);
  for (const char* file : {"p.jpg[interlace]", "b.jpg", "s.webp"}) Save(image.get(), dir_ / file);
  // The decoders are called directly here, so the whole message must match, without the file name
  // that the service puts in front.
  const auto expectStopped = [](const std::function<void()>& decode, const char* what) {
    try {
      decode();
      ADD_FAILURE() << what << " went on";
    } catch (const ImagingError& e) {
      EXPECT_STREQ(e.what(), "The conversion was stopped") << what;
    }
  };
  for (const char* file : {"p.jpg", "b.jpg"}) {
    const int fd = ::open((dir_ / file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::stop_source stop;
    JpegDecoder jpeg(fd, kMaxDecodingBytes, stop.get_token());
    // The request comes after the constructor has been given the token, so the stop has to be
    // noticed in Start or NextRow, the two calls made below.
    stop.request_stop();
    expectStopped(
        [&] {
          // Either call may throw: a progressive file is read in Start, while a baseline file may
          // get as far as its rows.
          jpeg.Start(1);
          for (uint32_t y = 0; y < jpeg.outputHeight(); ++y) jpeg.NextRow();
        },
        file);
    ::close(fd);
  }
  const std::vector<uint8_t> webpFile = pandrel::testing::ReadBytes(dir_ / "s.webp");
  const WebpDecoder webp(webpFile);
  std::stop_source stop;
  // The decoder takes its token only in Decode, so it can be constructed and asked for its size
  // before the stop matters.
  stop.request_stop();
  expectStopped([&] { webp.Decode(webp.width(), webp.height(), stop.get_token()); }, "s.webp");
}

TEST_F(WallpaperImagingTest, ConvertsFromSeveralThreadsAtOnce) {
  std::vector<std::string> paths;
  for (const char* f : {"t.png", "t.jpg", "t.webp", "t.gif"}) {
    auto image = QuadrantPicture(960, 448, 3);
    Save(image.get(), dir_ / f);
    paths.push_back(dir_ / f);
  }
  // Each file is converted once on this thread, and those results are the reference for the
  // threads.
  std::vector<std::vector<uint8_t>> once;
  for (const auto& p : paths) once.push_back(Convert(p));
  std::vector<std::thread> threads;
  // Each thread writes only its own element. The elements of an array of bool are separate
  // objects, so this needs no lock, whereas std::vector<bool> packs its bits together.
  std::array<bool, 8> same{};
  for (size_t t = 0; t < same.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      bool ok = true;
      // Eight threads, three rounds and four files make 96 conversions on one service. After a
      // mismatch the && skips that thread's remaining ones, as its result is already settled.
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < paths.size(); ++i)
          ok = ok && imaging_.ConvertToWallpaper(paths[i], {}) == once[i];
      }
      same[t] = ok;
    });
  }
  // Joining first makes every thread's result visible before it is read below.
  for (auto& t : threads) t.join();
  for (bool s : same) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace pandrel::platform::imaging
