// Pandrel's wallpaper conversion (file to final RGBA) against Pillow, libvips (vips_thumbnail in
// process, and vipsthumbnail), ImageMagick's convert, and the floor: TurboJPEG decoding the JPEG at
// the scale Pandrel uses, nothing else. Medians of one run; peak memory per tool.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "jpeg_decoder.h"
#include "vips_wallpaper_imaging.h"
#include "wallpaper_geometry.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double ms = 0;       // median
  double peakMiB = 0;  // peak resident memory
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Measure TimeInProcess(int repetitions, const std::function<void()>& run) {
  run();  // warm: file cache, first-use set-up
  ResetPeak();
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {Median(times), PeakMiB()};
}

struct Child {
  double ms;
  double peakMiB;
  std::string out;
};

Child RunChild(const std::vector<std::string>& command) {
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
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + command[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(command[0] + " failed");
  return {ms, usage.ru_maxrss / 1024.0, out};
}

Measure TimeCommand(int repetitions, const std::vector<std::string>& command) {
  RunChild(command);
  std::vector<double> times;
  double peak = 0;
  for (int i = 0; i < repetitions; ++i) {
    const Child c = RunChild(command);
    times.push_back(c.ms);
    peak = std::max(peak, c.peakMiB);
  }
  return {Median(times), peak};
}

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
  for (int b = 0; b < 3; ++b) run(vips_gaussnoise(&noise[b], width, height, "sigma", 14.0, "mean", 0.0, nullptr));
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
  fixtures::Save(out, path + "[Q=90]");
  for (VipsImage* i : {xy, x, y, grating, noise[0], noise[1], noise[2], r0, g0, b0, bands[0], bands[1], bands[2], joined, out}) {
    g_object_unref(i);
  }
}

void MakeImages(const fixtures::TempDir& dir) {
  MakePhoto(4000, 3000, dir.Path("photo-4000x3000.jpg"));
  MakePhoto(12000, 9000, dir.Path("photo-12000x9000.jpg"));
  MakePhoto(3000, 500, dir.Path("banner.png"));
  fixtures::Save(fixtures::Image(vips_image_new_from_file(dir.Path("banner.png").c_str(), nullptr)).get(),
                 dir.Path("banner-3000x500.webp[Q=85]"));
  auto alpha = fixtures::MakeImage(1920, 1080, 4, [](int x, int y, int b) {
    const int v = b == 0 ? x * 255 / 1919 : b == 1 ? y * 255 / 1079 : b == 2 ? (x ^ y) & 255 : (x / 64 + y / 64) % 4 * 85;
    return static_cast<uint8_t>(v);
  });
  fixtures::Save(alpha.get(), dir.Path("alpha-1920x1080.png"));
  MakePhoto(1920, 1080, dir.Path("hd.png"));
  fixtures::RunConvert({dir.Path("hd.png"), "-type", "TrueColor", "BMP3:" + dir.Path("hd-1920x1080.bmp")});
  auto small = fixtures::MakeImage(100, 50, 3, [](int x, int y, int b) {
    return static_cast<uint8_t>(b == 0 ? x * 2 : b == 1 ? y * 5 : (x * y) & 255);
  });
  fixtures::Save(small.get(), dir.Path("small-100x50.png"));
}

std::vector<uint8_t> ReadFile(const std::string& path) { return fixtures::ReadBytes(path); }

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Made in a child process, so that the memory of making them does not count here.
  fixtures::TempDir dir;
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

  platform::VipsWallpaperImaging pandrel;
  struct Picture {
    std::string file;
    uint32_t width, height;
    int repetitions;
  };
  const Picture pictures[] = {
      {"photo-4000x3000.jpg", 4000, 3000, 21}, {"photo-12000x9000.jpg", 12000, 9000, 5},
      {"alpha-1920x1080.png", 1920, 1080, 21}, {"banner-3000x500.webp", 3000, 500, 21},
      {"hd-1920x1080.bmp", 1920, 1080, 21},    {"small-100x50.png", 100, 50, 51},
  };
  std::printf("%-22s %-15s %9s %9s %8s\n", "image", "tool", "median ms", "peak MiB", "Pandrel/x");
  bool goal = true;
  for (const Picture& p : pictures) {
    const std::string path = dir.Path(p.file);
    const int n = p.repetitions;
    const auto g = platform::ComputeWallpaperGeometry(p.width, p.height);

    std::vector<std::pair<std::string, Measure>> rows;
    const Measure ours = TimeInProcess(n, [&] { pandrel.ConvertToWallpaper(path); });
    rows.emplace_back("Pandrel", ours);

    const std::string pillowMs =
        RunChild({"/usr/bin/python3", PILLOW_SCRIPT, path, std::to_string(g.scaledWidth), std::to_string(g.scaledHeight),
                  std::to_string(n)})
            .out;
    const Child pillowPeak = RunChild({"/usr/bin/python3", PILLOW_SCRIPT, path, std::to_string(g.scaledWidth),
                                       std::to_string(g.scaledHeight), "1"});
    rows.emplace_back("Pillow", Measure{std::stod(pillowMs), pillowPeak.peakMiB});

    // libvips as it comes: its default thread count, and its ImageMagick loader for BMP.
    vips_concurrency_set(0);
    vips_block_untrusted_set(FALSE);
    rows.emplace_back("vips_thumbnail", TimeInProcess(n, [&] {
                        VipsImage* thumb = nullptr;
                        if (vips_thumbnail(path.c_str(), &thumb, 240, "height", 112, "crop", VIPS_INTERESTING_CENTRE, nullptr) != 0) {
                          throw std::runtime_error(vips_error_buffer());
                        }
                        size_t size = 0;
                        g_free(vips_image_write_to_memory(thumb, &size));
                        g_object_unref(thumb);
                      }));
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    rows.emplace_back("vipsthumbnail", TimeCommand(n, {"/usr/bin/vipsthumbnail", path, "-s", "240x112", "-m", "centre", "-o",
                                                       dir.Path("thumb.v")}));
    rows.emplace_back("convert", TimeCommand(n, {"/usr/bin/convert", "-define", "jpeg:size=480x224", path, "-resize", "240x112^",
                                                 "-gravity", "center", "-extent", "240x112", "rgba:" + dir.Path("magick.rgba")}));
    std::optional<Measure> floor;
    if (p.file.ends_with(".jpg")) {
      const std::vector<uint8_t> jpeg = ReadFile(path);
      const uint32_t d = platform::JpegScaleDenominator(p.width, p.height, g.scaledWidth, g.scaledHeight);
      const int width = int(platform::JpegScaledSize(p.width, d)), height = int(platform::JpegScaledSize(p.height, d));
      tjhandle tj = tjInitDecompress();
      std::vector<uint8_t> pixels(size_t(width) * height * 3);
      floor = TimeInProcess(n, [&] {
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
          throw std::runtime_error(tjGetErrorStr2(tj));
        }
      });
      tjDestroy(tj);
      rows.emplace_back("floor 1/" + std::to_string(d), *floor);
    }
    for (const auto& [tool, m] : rows) {
      const double ratio = ours.ms / m.ms;
      std::printf("%-22s %-15s %9.2f %9.1f %8.2f\n", p.file.c_str(), tool.c_str(), m.ms, m.peakMiB, ratio);
      if (tool == "Pandrel") continue;
      if (tool.starts_with("floor") ? ratio > 1.25 : ratio >= 1.0) goal = false;
    }
  }
  std::printf("goal (faster than every tool, at most 1.25 x the JPEG floor): %s\n", goal ? "met" : "NOT met");
  return goal ? 0 : 1;
}
