/*
 * Checks how a font name becomes a path under a fonts folder and how that file comes back as
 * Base64, from the bare path function up to the module's method. The fixture builds a temporary
 * tree whose files say "inside" within the fonts folder and "OUTSIDE" around it, so the content
 * read shows which side a name reached. The last test goes through a test host to the folder
 * beside the executable, which is not temporary, so it removes its own file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/bundled_font.h"
#include "platform/platform_files.h"
#include "platform/quorlo_platform.h"
#include "support/base64.h"
#include "tests/bridge/test_host.h"
#include "tests/platform/temp_dir.h"

namespace {

using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
using react::JSValue;
using react::JSValueArray;
namespace fs = std::filesystem;

TEST(FontFilePath, KeepsTheNameInsideTheFontsFolder) {
  // A backslash counts as a separator, a name ends at its first NUL ("a\0/../b" gives "a.fnt1"),
  // and an invalid UTF-8 byte becomes U+FFFD. Refused are a leading separator, a colon, and a
  // component that is exactly ".."; "..x" and "a/..." are ordinary names.
  const struct {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"pixel", "pixel.fnt1"},
      {"x.fnt1", "x.fnt1.fnt1"},
      {"", ".fnt1"},
      {"Sub Folder/x", "Sub Folder/x.fnt1"},
      {"sub\\x", "sub/x.fnt1"},
      {"a/./b", "a/./b.fnt1"},
      {"..x", "..x.fnt1"},
      {"x..", "x...fnt1"},
      {"a/...", "a/....fnt1"},
      {std::string("a\0/../b", 7), "a.fnt1"},
      {"\xff", "\xef\xbf\xbd.fnt1"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../x", std::nullopt},
      {"a\\..", std::nullopt},
      {"a/..\\..\\x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"x:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pandrel::platform::FontFilePath(c.name), c.path) << c.name;
}

class BundledFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(fonts / "inside.fnt1", "inside");
    WriteFile(fonts / "sub/inside.fnt1", "inside");
    WriteFile(dir / "app/secret.fnt1", "OUTSIDE");
    WriteFile(dir / "secret.fnt1", "OUTSIDE");
    // Shares its name with the two files outside, so a harmless spelling such as "./secret" has
    // something to find and a wrong folder shows in the content.
    WriteFile(fonts / "secret.fnt1", "inside");
  }
  std::optional<std::string> Read(std::string_view name) {
    auto text = pandrel::platform::ReadBundledFont(fonts.string(), name);
    if (!text) return std::nullopt;
    auto bytes = pandrel::support::Base64Decode(*text);
    EXPECT_TRUE(bytes) << *text;
    return std::string(bytes->begin(), bytes->end());
  }

  TempDir dir;
  // Has to follow dir, since members are initialised in order of declaration.
  fs::path fonts = dir.Path() / "app/Fonts";
};

TEST_F(BundledFontTest, ReadsTheWholeFileAsBase64) {
  const struct {
    std::string bytes, base64;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}};
  // One, two and three bytes cover both padding lengths and none; an empty file gives an empty
  // string, not nullopt.
  for (const auto& c : cases) {
    WriteFile(fonts / "f.fnt1", c.bytes);
    EXPECT_EQ(pandrel::platform::ReadBundledFont(fonts.string(), "f"), c.base64);
  }
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  WriteFile(fonts / "every.fnt1", every);
  EXPECT_EQ(Read("every"), every);
  EXPECT_EQ(Read("sub/inside"), "inside");
  EXPECT_EQ(Read("sub\\inside"), "inside");
}

TEST_F(BundledFontTest, MissingOrUnreadableFontsAreNone) {
  EXPECT_EQ(Read("nothing"), std::nullopt);
  WriteFile(fonts / "x.fnt1", "x");
  EXPECT_EQ(Read("x.fnt1"), std::nullopt);  // looks for x.fnt1.fnt1
  fs::create_directories(fonts / "folder.fnt1");
  EXPECT_EQ(Read("folder"), std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // here.
  ASSERT_EQ(::mkfifo((fonts / "fifo.fnt1").c_str(), 0600), 0);
  EXPECT_EQ(Read("fifo"), std::nullopt);  // without waiting for a writer
  EXPECT_EQ(pandrel::platform::ReadBundledFont(dir / "no Fonts", "inside"), std::nullopt);
}

TEST_F(BundledFontTest, SymbolicLinksMayNotLeadOut) {
  // Resolves from the link's own folder to app/secret.fnt1, which exists: nullopt therefore means
  // refused, not missing.
  fs::create_symlink("../secret.fnt1", fonts / "up.fnt1");
  fs::create_symlink(dir / "secret.fnt1", fonts / "absolute.fnt1");
  fs::create_symlink("..", fonts / "parent");
  fs::create_symlink("/", fonts / "root");
  fs::create_symlink("inside.fnt1", fonts / "alias.fnt1");
  fs::create_symlink("sub", fonts / "subalias");
  EXPECT_EQ(Read("up"), std::nullopt);
  EXPECT_EQ(Read("absolute"), std::nullopt);
  EXPECT_EQ(Read("parent/secret"), std::nullopt);
  EXPECT_EQ(Read("root" + dir.Path().string() + "/secret"), std::nullopt);
  EXPECT_EQ(Read("alias"), "inside");  // links that stay inside are followed
  EXPECT_EQ(Read("subalias/inside"), "inside");
}

TEST_F(BundledFontTest, NamesOfAnyBytesNeverReachOutside) {
  fs::create_symlink("..", fonts / "parent");
  const std::string pieces[] = {"..",   "/",      "\\",     ":",   std::string(1, '\0'),
                                ".",    "secret", "parent", "app", "Fonts",
                                "\xff", "C:",     "%2e%2e"};
  // The fixed seed makes a failing name come up again on the next run.
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int n = 1 + random() % 8; n > 0; --n) name += pieces[random() % std::size(pieces)];
    const auto content = Read(name);
    // Either outcome is fine for a random name; only content from outside fails. The "parent" link
    // lets a name climb without using "..".
    EXPECT_TRUE(!content || *content == "inside") << name;
  }
}

TEST(ReadBundledFontMethod, ReadsFromTheFontsFolderBesideTheExecutable) {
  const fs::path fonts = fs::path(pandrel::platform::ApplicationDirectory()) / "Fonts";
  // The process id keeps test runs going on side by side from sharing a file.
  const std::string name = "method-test-" + std::to_string(::getpid());
  WriteFile(fonts / (name + ".fnt1"), "font bytes");
  react::testing::TestHost host;
  host.Load<QuorloQ5::QuorloPlatform>();
  const auto found = host.CallAndWait("readBundledFont", JSValueArray{name});
  const auto missing = host.CallAndWait("readBundledFont", JSValueArray{"../" + name});
  fs::remove(fonts / (name + ".fnt1"));
  EXPECT_TRUE(found.resolved);
  EXPECT_EQ(found.value, JSValue(pandrel::support::Base64Encode(std::string_view("font bytes"))));
  // A refused name resolves with null; the promise is not rejected.
  EXPECT_TRUE(missing.resolved);
  EXPECT_TRUE(missing.value.IsNull());
}

}  // namespace
