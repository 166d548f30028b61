// Pandrel's wallpaper conversion (file to final RGBA) against Pillow (timed inside Python), libvips
// (vips_thumbnail, timed inside a process of its own, and the vipsthumbnail command), ImageMagick's
// convert (commands timed from start to end), and for JPEG the floor: libjpeg-turbo decoding the
// file from memory at the scale Pandrel uses, only the rows and columns the resize needs, and the
// same area resampler; no colour management, orientation or output conversion. Medians of one run,
// the tools taking turns; each in-process timing follows an untimed run of the same conversion, as
// Pillow's does inside Python. Peak memory of each tool in a process of its own (Pandrel's through
// wallpaper_probe).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/imaging/area_resampler.h"
#include "platform/imaging/imaging_module.h"
#include "platform/imaging/jpeg_decoder.h"
#include "platform/imaging/wallpaper_geometry.h"
#include "platform/imaging/wallpaper_imaging.h"
#include "platform/imaging/wallpaper_pixels.h"
#include "tests/platform/imaging/image_fixtures.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a command to its end; returns its standard output.
std::string Run(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (failed != 0) throw std::runtime_error("cannot run " + command[0]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " failed");
  return out;
}

// Peak resident memory of one run of the command, as GNU time measures it.
double PeakMiB(std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/time", "-f", "%M", "-o", "/dev/stdout", "--"});
  const std::string out = Run(command);
  return std::stod(out.substr(out.find_last_of('\n', out.size() - 2) + 1)) / 1024;
}

struct Tool {
  std::string name;
  std::function<double()> run;           // one conversion; its milliseconds
  std::vector<std::string> peakCommand;  // the same work in a process of its own, for its memory
  bool inProcess = true;  // timed right after an untimed run, as Pillow is inside Python
  std::vector<double> times = {};
};

// A photograph's kind of content: gradients, a fine grating and noise, so JPEG has real work.
void MakePhoto(int width, int height, const std::string& path) {
  auto run = [](int failed) {
    if (failed) throw std::runtime_error(vips_error_buffer());
  };
  VipsImage *xy, *x, *y, *grating, *noise[3], *bands[3], *joined, *out;
  run(vips_xyz(&xy, width, height, nullptr));
  run(vips_extract_band(xy, &x, 0, nullptr));
  run(vips_extract_band(xy, &y, 1, nullptr));
  run(vips_sines(&grating, width, height, "hfreq", width / 7.0, "vfreq", height / 5.0, nullptr));
  for (int b = 0; b < 3; ++b)
    run(vips_gaussnoise(&noise[b], width, height, "sigma", 14.0, "mean", 0.0, nullptr));
  VipsImage* r0;
  VipsImage* g0;
  VipsImage* b0;
  run(vips_linear1(x, &r0, 200.0 / width, 30.0, nullptr));
  run(vips_linear1(y, &g0, 180.0 / height, 40.0, nullptr));
  run(vips_linear1(grating, &b0, 60.0, 128.0, nullptr));
  run(vips_add(r0, noise[0], &bands[0], nullptr));
  run(vips_add(g0, noise[1], &bands[1], nullptr));
  run(vips_add(b0, noise[2], &bands[2], nullptr));
  run(vips_bandjoin(bands, &joined, 3, nullptr));
  run(vips_cast_uchar(joined, &out, nullptr));
  out->Type = VIPS_INTERPRETATION_sRGB;
  pandrel::testing::Save(out, path + "[Q=90]");
  for (VipsImage* i : {xy, x, y, grating, noise[0], noise[1], noise[2], r0, g0, b0, bands[0],
                       bands[1], bands[2], joined, out}) {
    g_object_unref(i);
  }
}

void MakeImages(const pandrel::testing::TempDir& dir) {
  MakePhoto(4000, 3000, dir / "photo-4000x3000.jpg");
  MakePhoto(12000, 9000, dir / "photo-12000x9000.jpg");
  MakePhoto(3000, 500, dir / "banner.png");
  pandrel::testing::Save(
      pandrel::testing::Image(vips_image_new_from_file((dir / "banner.png").c_str(), nullptr))
          .get(),
      (dir / "banner-3000x500.webp[Q=85]"));
  auto alpha = pandrel::testing::MakeImage(1920, 1080, 4, [](int x, int y, int b) {
    const int v = b == 0   ? x * 255 / 1919
                  : b == 1 ? y * 255 / 1079
                  : b == 2 ? (x ^ y) & 255
                           : (x / 64 + y / 64) % 4 * 85;
    return static_cast<uint8_t>(v);
  });
  pandrel::testing::Save(alpha.get(), dir / "alpha-1920x1080.png");
  MakePhoto(1920, 1080, dir / "hd.png");
  pandrel::testing::RunConvert(
      {dir / "hd.png", "-type", "TrueColor", "BMP3:" + (dir / "hd-1920x1080.bmp")});
  auto small = pandrel::testing::MakeImage(100, 50, 3, [](int x, int y, int b) {
    return static_cast<uint8_t>(b == 0 ? x * 2 : b == 1 ? y * 5 : (x * y) & 255);
  });
  pandrel::testing::Save(small.get(), dir / "small-100x50.png");
}

// The JPEG floor: the fastest way known to do what Pandrel's JPEG path does before its colour work.
// The bench's own pictures are sound, so libjpeg's default error handling (exit) will do.
std::vector<float> JpegFloor(const std::vector<uint8_t>& file) {
  using namespace pandrel::platform::imaging;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  const WallpaperPlan plan = PlanWallpaper(cinfo.image_width, cinfo.image_height, 1);
  cinfo.scale_num = 1;
  cinfo.scale_denom = JpegScaleDenominator(cinfo.image_width, cinfo.image_height, plan.scaledWidth,
                                           plan.scaledHeight);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  AreaResampler resampler(cinfo.output_width, cinfo.output_height, PixelLayout::kRgb,
                          plan.scaledWidth, plan.scaledHeight, plan.crop);
  JDIMENSION left = resampler.FirstColumn(), width = resampler.EndColumn() - left;
  jpeg_crop_scanline(&cinfo, &left, &width);
  std::vector<uint8_t> row(size_t{cinfo.output_width} * 3);
  const size_t first = size_t{resampler.FirstColumn() - left} * 3;
  jpeg_skip_scanlines(&cinfo, resampler.FirstRow());
  for (uint32_t y = resampler.FirstRow(); y < resampler.EndRow(); ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    resampler.AddRow(row.data() + first);
  }
  jpeg_destroy_decompress(&cinfo);
  return resampler.Result();
}

}  // namespace

// libvips' own thumbnail, with its default threads and loaders, in a process of its own so that its
// settings do not meet Pandrel's; like Pillow, one untimed run first, then the timed one.
int VipsThumbnailOnce(const char* path) {
  if (VIPS_INIT("wallpaper_bench") != 0) return 1;
  vips_cache_set_max(0);  // the timed run must not reuse the first one's load
  double ms = 0;
  for (int run = 0; run < 2; ++run) {
    const auto start = Clock::now();
    VipsImage* thumb = nullptr;
    if (vips_thumbnail(path, &thumb, 240, "height", 112, "crop", VIPS_INTERESTING_CENTRE,
                       nullptr) != 0)
      return 1;
    size_t size = 0;
    g_free(vips_image_write_to_memory(thumb, &size));
    g_object_unref(thumb);
    ms = Since(start);
  }
  std::printf("%f\n", ms);
  return 0;
}

// Only the pictures whose file name contains only.
int Bench(const std::string& only) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Made in a child process, so that the memory of making them does not count here.
  pandrel::testing::TempDir dir;
  if (const pid_t pid = fork(); pid == 0) {
    try {
      MakeImages(dir);
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "making the images failed: %s\n", e.what());
      _exit(1);
    }
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }

  // As the program converts: through the module it loads on the first conversion; beside it the
  // same conversion linked in, as the program had it before.
  pandrel::platform::imaging::WallpaperImagingOnDemand pandrel(IMAGING_MODULE);
  pandrel::platform::imaging::WallpaperImagingService linkedIn;
  struct Picture {
    std::string file;
    uint32_t width, height;
    int repetitions;
  };
  const Picture pictures[] = {
      {"photo-4000x3000.jpg", 4000, 3000, 21}, {"photo-12000x9000.jpg", 12000, 9000, 5},
      {"alpha-1920x1080.png", 1920, 1080, 21}, {"banner-3000x500.webp", 3000, 500, 21},
      {"hd-1920x1080.bmp", 1920, 1080, 21},    {"small-100x50.png", 100, 50, 41},
  };
  std::printf("%-22s %-15s %9s %9s %9s\n", "image", "tool", "median ms", "peak MiB", "Pandrel/x");
  bool goal = true;
  for (const Picture& p : pictures) {
    if (p.file.find(only) == std::string::npos) continue;
    const std::string path = (dir / p.file);
    const auto g = pandrel::platform::imaging::ComputeWallpaperGeometry(p.width, p.height);
    const std::vector<std::string> pillow{"/usr/bin/python3",
                                          PILLOW_SCRIPT,
                                          path,
                                          std::to_string(g.scaledWidth),
                                          std::to_string(g.scaledHeight),
                                          "1"};
    const std::vector<std::string> vipsthumbnail{
        "/usr/bin/vipsthumbnail", path, "-s", "240x112", "-m", "centre", "-o", dir / "thumb.v"};
    const std::vector<std::string> magick{"/usr/bin/convert",
                                          "-define",
                                          "jpeg:size=480x224",
                                          path,
                                          "-resize",
                                          "240x112^",
                                          "-gravity",
                                          "center",
                                          "-extent",
                                          "240x112",
                                          "rgba:" + (dir / "magick.rgba")};
    auto timed = [](const std::function<void()>& f) {
      return [f] {
        const auto start = Clock::now();
        f();
        return Since(start);
      };
    };
    std::vector<Tool> tools;
    tools.push_back(
        {"Pandrel", timed([&] { pandrel.ConvertToWallpaper(path, {}); }), {PROBE, path}});
    tools.push_back(
        {"linked in", timed([&] { linkedIn.ConvertToWallpaper(path, {}); }), {PROBE, path}});
    tools.push_back({"Pillow", [=] { return std::stod(Run(pillow)); }, pillow, false});
    const std::vector<std::string> thumbnail{self, "--vips-thumbnail", path};
    tools.push_back(
        {"vips_thumbnail", [=] { return std::stod(Run(thumbnail)); }, thumbnail, false});
    tools.push_back({"vipsthumbnail", timed([=] { Run(vipsthumbnail); }), vipsthumbnail, false});
    tools.push_back({"convert", timed([=] { Run(magick); }), magick, false});
    std::vector<uint8_t> jpeg;
    if (p.file.ends_with(".jpg")) {
      jpeg = pandrel::testing::ReadBytes(path);
      const uint32_t d = pandrel::platform::imaging::JpegScaleDenominator(
          p.width, p.height, g.scaledWidth, g.scaledHeight);
      tools.push_back({"floor 1/" + std::to_string(d), timed([&] { JpegFloor(jpeg); }), {}});
    }
    // In turns, so that whatever else the machine does weighs on every tool alike; one warm-up
    // turn.
    for (int turn = 0; turn <= p.repetitions; ++turn) {
      for (Tool& t : tools) {
        if (t.inProcess) t.run();
        const double ms = t.run();
        if (turn > 0) t.times.push_back(ms);
      }
    }
    const double ours = Median(tools[0].times);
    for (const Tool& t : tools) {
      const double ms = Median(t.times);
      const std::string peak =
          t.peakCommand.empty() ? "in proc" : std::to_string(PeakMiB(t.peakCommand)).substr(0, 6);
      std::printf("%-22s %-15s %9.2f %9s %9.2f\n", p.file.c_str(), t.name.c_str(), ms, peak.c_str(),
                  ours / ms);
      if (t.name == "Pandrel") continue;
      if (t.name == "linked in") {
        if (ours / ms > 1.10) goal = false;
        continue;
      }
      if (t.name.starts_with("floor") ? ours / ms > 1.25 : ours / ms >= 1.0) goal = false;
    }
  }
  std::printf(
      "floor: libjpeg-turbo from memory at Pandrel's scale, only the rows and columns the resize "
      "needs, plus the same area resampler\n");
  std::printf(
      "goal (faster than every tool, at most 1.25 x the JPEG floor, at most 1.10 x the "
      "conversion linked in): %s\n",
      goal ? "met" : "NOT met");
  return goal ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--vips-thumbnail") return VipsThumbnailOnce(argv[2]);
  try {
    return Bench(argc > 1 ? argv[1] : "");
  } catch (const std::exception& e) {  // caught, so that the pictures' folder is removed
    std::fprintf(stderr, "wallpaper_bench: %s\n", e.what());
    return 1;
  }
}
