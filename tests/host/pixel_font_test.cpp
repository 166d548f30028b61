#include "pixel_font.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// fontconfig keeps a little of what it parses from its configuration for good when it rescans a
// folder's cache; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so"; }

namespace pandrel {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool AddedToThisProcess(const fs::path& file) {
  FcFontSet* fonts = FcConfigGetFonts(nullptr, FcSetApplication);
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &name) == FcResultMatch &&
        file == reinterpret_cast<const char*>(name))
      return true;
  }
  return false;
}

// An application folder and a home of their own, with XDG_DATA_HOME and HOME pointed into it.
class PixelFont : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("pandrel-font-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(app / "Fonts");
    setenv("XDG_DATA_HOME", (root / "data home").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override {
    FcFini();  // fontconfig's process-wide state, which would otherwise live until exit
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  void ShipFont() {
    // A real font file, so that fontconfig accepts it.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", app / "Fonts" / kPixelFontFile);
  }

  fs::path root;
  fs::path app = fs::temp_directory_path() / "unused";
};

TEST_F(PixelFont, WithoutTheFontNothingHappens) {
  app = root / "app";
  fs::create_directories(app);
  InstallPixelFont(app.string());
  EXPECT_FALSE(fs::exists(root / "data home"));
}

TEST_F(PixelFont, FirstStartCopiesItCreatingTheFolderAndAddsItToThisProcess) {
  app = root / "app";
  fs::create_directories(app / "Fonts");
  ShipFont();
  InstallPixelFont(app.string());
  const fs::path installed = root / "data home" / "fonts" / kPixelFontFile;
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(Read(installed), Read(app / "Fonts" / kPixelFontFile));
  EXPECT_TRUE(AddedToThisProcess(installed));
  EXPECT_TRUE(AddedToThisProcess(app / "Fonts" / kPixelFontFile));
  // The folder's cache was written for other programs, and no temporary file is left.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(FcDirCacheValid(reinterpret_cast<const FcChar8*>(installed.parent_path().c_str())));
}

TEST_F(PixelFont, AnInstalledCopyIsNeverReplaced) {
  app = root / "app";
  fs::create_directories(app / "Fonts");
  ShipFont();
  const fs::path installed = root / "data home" / "fonts" / kPixelFontFile;
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "the user's own";
  InstallPixelFont(app.string());
  EXPECT_EQ(Read(installed), "the user's own");
}

TEST_F(PixelFont, WithoutXdgDataHomeItGoesUnderHome) {
  app = root / "app";
  fs::create_directories(app / "Fonts");
  ShipFont();
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(UserFontsFolder(), (root / "home" / ".local/share/fonts").string());
  InstallPixelFont(app.string());
  EXPECT_TRUE(fs::exists(root / "home" / ".local/share/fonts" / kPixelFontFile));
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(UserFontsFolder(), (root / "home" / ".local/share/fonts").string());
}

TEST_F(PixelFont, AnUnwritableFolderStillAddsTheShippedFont) {
  app = root / "app";
  fs::create_directories(app / "Fonts");
  ShipFont();
  std::ofstream(root / "data home") << "a file where the folder should be";
  InstallPixelFont(app.string());
  EXPECT_TRUE(AddedToThisProcess(app / "Fonts" / kPixelFontFile));
}

}  // namespace
}  // namespace pandrel
