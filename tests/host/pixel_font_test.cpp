#include "host/pixel_font.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

// fontconfig keeps a little of what it parses from its configuration for good when it rescans a
// folder's cache; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so"; }

namespace pandrel::host {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The family fontconfig reports for the shipped file, which the console asks for.
constexpr char kFamily[] = "Fusion Pixel 12px Proportional zh_hans";

// What another program (fc-list, with this process's environment) finds: "family|file" lines.
std::string FontsOtherProgramsSee() {
  std::string lines;
  if (FILE* list = popen("fc-list --format '%{family}|%{file}\\n'", "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, list)) > 0;) lines.append(buffer, n);
    pclose(list);
  }
  return lines;
}

// The font fontconfig found in this process for `file`, or null.
FcPattern* AddedFont(const fs::path& file) {
  FcFontSet* fonts = FcConfigGetFonts(nullptr, FcSetApplication);
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &name) == FcResultMatch &&
        file == reinterpret_cast<const char*>(name))
      return fonts->fonts[i];
  }
  return nullptr;
}

bool AddedToThisProcess(const fs::path& file) { return AddedFont(file) != nullptr; }

// An application folder and a home of their own, with XDG_DATA_HOME and HOME pointed into it.
class PixelFont : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("pandrel-font-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(app / "Fonts");
    setenv("XDG_DATA_HOME", (root / "data home").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  void TearDown() override {
    FcFini();  // fontconfig's process-wide state, which would otherwise live until exit
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root);
  }
  void ShipFont() { fs::copy_file(PANDREL_PIXEL_FONT, app / "Fonts" / kPixelFontFile); }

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
  EXPECT_TRUE(AddedToThisProcess(app / "Fonts" / kPixelFontFile));
  FcPattern* font = AddedFont(installed);
  ASSERT_NE(font, nullptr);
  // The whole font, not a subset: Latin, kana and CJK, about 31,000 characters.
  FcCharSet* characters = nullptr;
  ASSERT_EQ(FcPatternGetCharSet(font, FC_CHARSET, 0, &characters), FcResultMatch);
  for (FcChar32 c :
       {FcChar32{'Q'}, FcChar32{'5'}, FcChar32{0x3042}, FcChar32{0x4F60}, FcChar32{0x754C}})
    EXPECT_TRUE(FcCharSetHasChar(characters, c)) << std::hex << c;
  EXPECT_GT(FcCharSetCount(characters), 30000u);
  // The folder's cache was written for other programs, and no temporary file is left.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(installed.parent_path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(FcDirCacheValid(reinterpret_cast<const FcChar8*>(installed.parent_path().c_str())));
  EXPECT_NE(FontsOtherProgramsSee().find(std::string(kFamily) + "|" + installed.string()),
            std::string::npos)
      << FontsOtherProgramsSee();
}

TEST_F(PixelFont, LaterStartsLeaveTheInstalledCopyAlone) {
  app = root / "app";
  fs::create_directories(app / "Fonts");
  ShipFont();
  InstallPixelFont(app.string());
  const fs::path installed = root / "data home" / "fonts" / kPixelFontFile;
  struct stat first;
  ASSERT_EQ(stat(installed.c_str(), &first), 0);
  FcFini();
  // Even a shipped font that has changed since (an update of the program) is not copied over it.
  std::ofstream(app / "Fonts" / kPixelFontFile, std::ios::app) << "newer";
  InstallPixelFont(app.string());
  struct stat later;
  ASSERT_EQ(stat(installed.c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, first.st_ino);
  EXPECT_EQ(later.st_size, first.st_size);
  EXPECT_EQ(later.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_TRUE(AddedToThisProcess(installed));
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
}  // namespace pandrel::host
