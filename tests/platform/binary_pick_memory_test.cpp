// pickBinaryFile's peak memory through the host runtime, per file size, watched in a process of its
// own (binary_pick_probe): about twice the Base64 text, never a multiple of the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/base64.h"

namespace {

struct Size {
  const char* name;
  size_t mib;
};

class BinaryPickMemory : public ::testing::TestWithParam<Size> {};

TEST_P(BinaryPickMemory, PeaksAtAboutTwiceTheBase64Text) {
  const size_t bytes = GetParam().mib << 20;
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("pandrel-binary-pick-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 256);
    for (size_t i = 0; i < GetParam().mib; ++i) out.write(block.data(), block.size());
  }
  FILE* probe = ::popen((std::string(PROBE) + " " + file.string()).c_str(), "r");
  ASSERT_NE(probe, nullptr);
  long peak = 0;
  double uiMs = 0, uiCpuMs = 0;
  size_t handed = 0;
  const int read = std::fscanf(probe, "%ld %lf %lf %zu", &peak, &uiMs, &uiCpuMs, &handed);
  EXPECT_EQ(::pclose(probe), 0);
  std::filesystem::remove(file);
  ASSERT_EQ(read, 4);
  const double text = static_cast<double>(pandrel::support::Base64Size(bytes));
  EXPECT_GT(handed, pandrel::support::Base64Size(bytes));
  std::printf(
      "%zu MiB: peak +%.0f MiB (%.2f x the Base64 text), longest UI task %.1f ms (%.1f ms on the "
      "CPU)\n",
      GetParam().mib, peak / 1048576.0, peak / text, uiMs, uiCpuMs);
  // The part buffer and allocator slack on top.
  EXPECT_LE(static_cast<double>(peak), 2.2 * text + (16 << 20));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BinaryPickMemory,
                         ::testing::Values(Size{"Small", 8}, Size{"Medium", 48},
                                           Size{"Large", 160}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
