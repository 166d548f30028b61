// Hostile and very large pictures converted in a process of their own: each ends, in time, within
// 512 MiB, with a picture or a clear refusal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/platform/imaging/image_fixtures.h"

extern char** environ;

namespace {

struct Outcome {
  bool converted;
  std::string text;
  double peakMiB;
};

// Runs the probe under GNU time, which reports the probe's own peak (a child spawned from this
// process would count this process's memory too).
Outcome ConvertInChild(const std::string& path) {
  std::vector<std::string> args{"/usr/bin/time", "-f", "peak %M", "--", PROBE, path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (failed != 0) throw std::runtime_error("cannot start the probe");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(out[0]);
      return {false, "timed out", 0};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  const size_t peak = text.rfind("peak ");
  if (peak == std::string::npos) return {false, text, 0};
  // GNU time passes on the probe's exit status and says so when a signal ended it.
  const bool converted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_EQ(text.find("signal"), std::string::npos) << path << ": " << text;
  return {converted, text.substr(0, peak), std::stod(text.substr(peak + 5)) / 1024};
}

// A real JPEG whose frame header is made to declare width x height.
void WriteJpegDeclaring(const pandrel::testing::TempDir& dir, const std::string& name,
                        bool progressive, uint16_t width, uint16_t height) {
  auto image = pandrel::testing::MakeImage(64, 64, 3,
                                           [](int x, int y, int b) { return uint8_t(x * y + b); });
  pandrel::testing::Save(image.get(), dir / name + (progressive ? "[interlace]" : ""));
  std::vector<uint8_t> jpeg = pandrel::testing::ReadBytes(dir / name);
  pandrel::testing::DeclareJpegSize(jpeg, width, height);
  pandrel::testing::WriteBytes(dir / name, jpeg);
}

// Flat black: quick to make, and the decoders' buffers do not depend on the content.
void SaveLarge(const pandrel::testing::TempDir& dir, const std::string& name, int width, int height,
               int bands, bool deep = false) {
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  pandrel::testing::Image zero(black);
  VipsImage* bytes = nullptr;
  ASSERT_EQ(deep ? vips_cast_ushort(zero.get(), &bytes, nullptr)
                 : vips_cast_uchar(zero.get(), &bytes, nullptr),
            0);
  pandrel::testing::Image out(bytes);
  out->Type = deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
  pandrel::testing::Save(out.get(), dir / name);
}

TEST(WallpaperMemoryTest, EnormousAndLargePicturesStayWithin512MiB) {
  pandrel::testing::TempDir dir;
  WriteJpegDeclaring(dir, "huge.jpg", false, 60000, 60000);
  WriteJpegDeclaring(dir, "huge-progressive.jpg", true, 60000, 60000);
  WriteJpegDeclaring(dir, "wide-progressive.jpg", true, 65000, 9000);
  // Progressive JPEGs keep every coefficient: 4:4:4 needs 6 bytes a pixel, 4:2:0 needs 3.
  SaveLarge(dir, "large-progressive.jpg[interlace,Q=95]", 9000, 7000, 3);       // 378 MB: taken
  SaveLarge(dir, "too-large-progressive.jpg[interlace,Q=95]", 10000, 7500, 3);  // 450 MB: refused
  SaveLarge(dir, "large-progressive-420.jpg[interlace,Q=80]", 10000, 8000, 3);
  SaveLarge(dir, "bomb.png[compression=9]", 7000, 7000, 4);  // 49 megapixels in a small file
  SaveLarge(dir, "bomb.gif", 7000, 7000, 3);
  // Interlaced PNG is decoded whole: 16-bit RGBA takes 8 bytes a pixel.
  SaveLarge(dir, "interlaced.png[interlace]", 6500, 6500, 4, true);
  struct Case {
    std::string file;
    bool converts;
  };
  const Case cases[] = {
      {"huge.jpg", false},
      {"huge-progressive.jpg", false},
      {"wide-progressive.jpg", false},
      {"large-progressive.jpg", true},
      {"too-large-progressive.jpg", false},
      {"large-progressive-420.jpg", true},
      {"bomb.png", true},
      {"bomb.gif", true},
      {"interlaced.png", true},
  };
  for (const Case& c : cases) {
    const Outcome o = ConvertInChild(dir / c.file);
    EXPECT_EQ(o.converted, c.converts) << c.file << ": " << o.text;
    EXPECT_NE(o.text, "timed out") << c.file;
    EXPECT_LT(o.peakMiB, 512) << c.file;
    std::printf("%s: peak %.0f MiB, %s", c.file.c_str(), o.peakMiB, o.text.c_str());
  }
}

}  // namespace
