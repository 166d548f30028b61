// The settings store and the font reader on Windows' own terms.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundled_font.h"
#include "platform/platform_files.h"
#include "platform/storage.h"
#include "support/base64.h"
#include "support/win32_handle.h"
#include "support/win32_text.h"
#include "tests/platform/temp_dir.h"

namespace {

using pandrel::platform::ReadEntry;
using pandrel::platform::WriteEntry;
using pandrel::support::WideFromUtf8;
using pandrel::testing::ReadFile;
using pandrel::testing::ScopedEnv;
using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
namespace fs = std::filesystem;

// Checks the settings store, the directory helpers and the bundled-font reader against real files
// in temporary folders. Each store test calls Use first, which points LOCALAPPDATA at a folder of
// its own, then goes through WriteEntry and ReadEntry and often reads the file itself, so a change
// made on writing and undone on reading would still show. The font tests put one font beside the
// font folder and ask for it by many spellings. Paths are passed as UTF-8 text and turned into
// fs::path only by the two helpers here.
std::string Utf8(const fs::path& path) { return pandrel::testing::Utf8FromPath(path); }
fs::path PathOf(const std::string& utf8) { return pandrel::testing::PathFromUtf8(utf8); }

// A store under LOCALAPPDATA = a fresh folder, optionally below a sub-path of it.
class Win32StoreTest : public ::testing::Test {
 protected:
  // May be called again within a test: emplace destroys the earlier ScopedEnv, which puts the
  // variable back, before the new one saves and sets it. The old folder stays until temp_ goes.
  void Use(const std::string& subPath) {
    base_ = temp_.Path() / PathOf(subPath);
    fs::create_directories(base_);
    // The value's temporary string lasts for this statement only, which is enough: ScopedEnv keeps
    // the name's pointer, a literal here, but not the value's.
    local_.emplace("LOCALAPPDATA", Utf8(base_).c_str());
  }
  // Takes the name as it is on disk, not the setting's key; where the two may differ, the caller
  // passes the key through FileKey first, as the device test does.
  fs::path Entry(const std::string& fileKey) const {
    return base_ / "Pandrel" / (fileKey + ".dat");
  }

  // Declared before local_ and so destroyed after it: the variable is restored before the folder
  // it names is removed.
  TempDir temp_;
  fs::path base_;
  // Optional because ScopedEnv has no default constructor and cannot be assigned; it stays empty
  // until Use.
  std::optional<ScopedEnv> local_;
};

TEST_F(Win32StoreTest, StoreLivesUnderLocalAppDataWithBackslashes) {
  Use("plain");
  // Compared as text, not as paths, so a forward slash before the last part would fail.
  EXPECT_EQ(pandrel::platform::StoreDirectory(), Utf8(base_) + "\\Pandrel");
  ASSERT_TRUE(WriteEntry("Theme", "dark"));
  // The file holds the value's four bytes and nothing more, with no header and no line end.
  EXPECT_EQ(ReadFile(Entry("Theme")), "dark");
  EXPECT_EQ(ReadEntry("Theme"), "dark");
}

TEST_F(Win32StoreTest, KeysDifferingOnlyInCaseShareOneEntry) {
  Use("case");
  ASSERT_TRUE(WriteEntry("Theme", "1"));
  ASSERT_TRUE(WriteEntry("theme", "2"));
  EXPECT_EQ(ReadEntry("THEME"), "2");
  // One file in all: the second write took the place of the first, and no pending file was left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "Pandrel"), fs::directory_iterator()), 1);
}

TEST_F(Win32StoreTest, NonAsciiUserFolders) {
  for (const std::string& folder : std::vector<std::string>{
           "J\xC3\xBCrgen", "\xE7\x94\xA8\xE6\x88\xB7\xE6\x95\xB0\xE6\x8D\xAE"}) {
    Use(folder);
    // A line end and the bytes of a UTF-8 byte order mark, which text-mode reading or writing
    // could change or drop. ReadFile opens in binary mode, so the comparison is of exact bytes.
    ASSERT_TRUE(WriteEntry("k", "v\r\n\xEF\xBB\xBF")) << folder;
    EXPECT_EQ(ReadFile(Entry("k")), "v\r\n\xEF\xBB\xBF") << folder;
    EXPECT_EQ(ReadEntry("k"), "v\r\n\xEF\xBB\xBF") << folder;
  }
}

TEST_F(Win32StoreTest, PathsPastMaxPath) {
  // The length comes from several parts, each short enough for one file name: 120 + 1 + 120, then
  // "\Pandrel\" with 9, then 100 + 4 for the entry, makes 354 characters even before the temporary
  // folder's own path.
  Use(std::string(120, 'a') + "/" + std::string(120, 'b'));
  const std::string key(100, 'k');
  // Guards the test itself: on a shorter path the write below would prove nothing.
  ASSERT_GT(Entry(key).native().size(), 260u);
  ASSERT_TRUE(WriteEntry(key, "long"));
  EXPECT_EQ(ReadEntry(key), "long");
}

// Windows takes these names for devices in any folder and with any extension, unless the path is
// in the extended form (so the test reads and removes the files through that form too).
TEST_F(Win32StoreTest, KeysNamedLikeDevicesAreStoredAsFiles) {
  Use("devices");
  // Some names come in two cases, which share one entry. Each file is removed at the end of its
  // turn, so "con" cannot read back what "CON" left.
  for (const std::string key : {"CON", "nul", "COM1", "AUX", "PRN", "LPT1", "con", "Nul", "com9",
                                "aux", "prn", "lpt1", "CONIN$", "CONOUT$"}) {
    ASSERT_TRUE(WriteEntry(key, "value of " + key)) << key;
    // The prefix turns off Windows' own parsing of the path, so the path behind it must be
    // absolute and use backslashes. FileKey gives the name the store uses for the key.
    const fs::path file = L"\\\\?\\" + Entry(pandrel::platform::FileKey(key)).wstring();
    EXPECT_EQ(ReadFile(file), "value of " + key) << key;
    EXPECT_EQ(ReadEntry(key), "value of " + key) << key;
    fs::remove(file);  // the temporary folder's removal would meet the device
  }
}

TEST_F(Win32StoreTest, AKeyTooLongForOneFileNameIsNotStored) {
  Use("too-long");
  const std::string key(300, 'k');
  // With ".dat" the name would have 304 characters, more than the 255 a file name may have. The
  // write reports failure instead of storing under a shortened name.
  EXPECT_FALSE(WriteEntry(key, "value"));
  EXPECT_EQ(ReadEntry(key), std::nullopt);
}

// A writer killed mid-write leaves its pending file; the next write removes it, and only it: a
// fresh one may belong to a writer that has just begun, an open one to a writer still at work.
TEST_F(Win32StoreTest, AKilledWritersPendingFileGoesWithTheNextWrite) {
  Use("pending");
  // Also creates the store's folder, where the pending files are put next.
  ASSERT_TRUE(WriteEntry("key", "old"));
  const fs::path store = base_ / "Pandrel";
  for (const char* name : {".pending-stale", ".pending-open", ".pending-fresh"})
    WriteFile(store / name, std::string(4096, 'x'));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The time comes in two 32-bit halves; joining them lets the subtraction borrow from the high
  // half.
  ULARGE_INTEGER hourAgo{{now.dwLowDateTime, now.dwHighDateTime}};
  // File times count steps of 100 nanoseconds, 10,000,000 to the second, so an hour is
  // 36,000,000,000 of them.
  hourAgo.QuadPart -= 3600ULL * 10'000'000;
  const FILETIME old{hourAgo.LowPart, hourAgo.HighPart};
  // The third file, ".pending-fresh", keeps the time of its creation just now.
  for (const char* name : {".pending-stale", ".pending-open"}) {
    const pandrel::support::Handle file(CreateFileW((store / name).c_str(), FILE_WRITE_ATTRIBUTES,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The null arguments leave the creation and access times alone; only the last write time moves
    // back.
    ASSERT_TRUE(file && SetFileTime(file.Get(), nullptr, nullptr, &old)) << name;
  }
  // Held as the store's writer holds its pending file: shared with no one.
  const pandrel::support::Handle writer(CreateFileW((store / ".pending-open").c_str(),
                                                    GENERIC_WRITE | DELETE, 0, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle stays open to the end of the test, past the write below, and closes before the
  // fixture removes the folder.
  ASSERT_TRUE(writer);
  ASSERT_TRUE(WriteEntry("key", "new"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store))
    left.push_back(Utf8(entry.path().filename()));
  // A directory is listed in no promised order.
  std::sort(left.begin(), left.end());
  // The open file is as old as the stale one, so only its being held keeps it; the fresh one is
  // kept by its age alone.
  EXPECT_EQ(left, (std::vector<std::string>{".pending-fresh", ".pending-open", "key.dat"}));
  EXPECT_EQ(ReadEntry("key"), "new");
}

TEST(Win32StoreDirectory, ApplicationDirectoryWhenLocalAppDataIsUnsetOrEmpty) {
  // Null removes the variable and "" sets it to nothing. The cast gives both list elements one
  // type, without which the list's type could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv local("LOCALAPPDATA", value);
    EXPECT_EQ(pandrel::platform::StoreDirectory(),
              pandrel::platform::ApplicationDirectory() + "\\Pandrel");
  }
}

TEST(Win32ApplicationDirectory, IsTheExecutablesFolder) {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  // Compared as paths, so the kind of separator does not matter here.
  EXPECT_EQ(fs::path(pandrel::platform::ApplicationDirectory()),
            fs::path(std::wstring(path, n)).parent_path());
  // The last separator of either kind splits the path, and those before it stay as they were.
  EXPECT_EQ(pandrel::platform::DirectoryOf("C:\\a/b\\c"), "C:\\a/b");
  EXPECT_EQ(pandrel::platform::FileName("C:\\a/b\\c.png"), "c.png");
}

TEST(Win32MakeDirectories, AFileOfThatNameIsAFailure) {
  TempDir temp;
  WriteFile(temp.Path() / "taken", "a file");
  EXPECT_FALSE(pandrel::platform::MakeDirectories(temp / "taken"));
  // Fails one level up: a file stands where the parent folder would have to be.
  EXPECT_FALSE(pandrel::platform::MakeDirectories(temp / "taken/below"));
  EXPECT_EQ(ReadFile(temp.Path() / "taken"), "a file");
  EXPECT_TRUE(pandrel::platform::MakeDirectories(temp / "new/nested"));
  EXPECT_TRUE(fs::is_directory(temp.Path() / "new" / "nested"));
  EXPECT_TRUE(pandrel::platform::MakeDirectories(temp / "new"));  // a folder that is there
}

class Win32FontReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(temp_.Path() / "Fonts" / "a.fnt1", "font");
    WriteFile(temp_.Path() / "Fonts" / "sub" / "b.fnt1", "sub font");
    // A real file beside "Fonts", so that a name leading out of the folder would find something to
    // read.
    WriteFile(temp_.Path() / "outside.fnt1", "outside");
  }
  // Names go in without ".fnt1", which the reader adds. A refused or missing font gives nullopt,
  // while text that does not decode gives a marker string, so a broken encoding cannot pass for a
  // refusal.
  std::optional<std::string> Read(std::string_view name) {
    auto text = pandrel::platform::ReadBundledFont(Utf8(temp_.Path() / "Fonts"), name);
    if (!text) return std::nullopt;
    const auto bytes = pandrel::support::Base64Decode(*text);
    if (!bytes) return "(not Base64)";
    return std::string(bytes->begin(), bytes->end());
  }
  TempDir temp_;
};

TEST_F(Win32FontReaderTest, NamesThatWouldLeaveTheFolderOrMeanSomethingElse) {
  EXPECT_EQ(Read("a"), "font");
  EXPECT_EQ(Read("A"), "font");  // the file system ignores case
  EXPECT_EQ(Read("sub\\b"), "sub font");
  EXPECT_EQ(Read("sub/b"), "sub font");
  const std::string outside = Utf8(temp_.Path() / "outside");
  // The groups are: climbing out, also with spaces or dots that Windows may trim from a part;
  // absolute, drive-relative, extended and network paths; a colon, which names a stream or a
  // drive; device names, also as folders; and characters not allowed in file names.
  for (const std::string& name : std::vector<std::string>{std::string("../outside"),
                                                          std::string("..\\outside"),
                                                          std::string("sub/../../outside"),
                                                          std::string(".. /outside"),
                                                          std::string("../ outside"),
                                                          std::string("... /outside"),
                                                          std::string("sub./b"),
                                                          std::string("sub /b"),
                                                          outside,
                                                          "C:outside",
                                                          "\\\\?\\" + outside,
                                                          "\\\\.\\" + outside,
                                                          "//localhost/c$/outside",
                                                          "\\\\localhost\\c$",
                                                          std::string("a.fnt1:x"),
                                                          std::string("a:x"),
                                                          std::string("CON"),
                                                          std::string("nul"),
                                                          std::string("COM1"),
                                                          std::string("lpt9"),
                                                          std::string("sub/AUX"),
                                                          std::string("CON /b"),
                                                          std::string("PRN.txt/b"),
                                                          std::string("a\x01"),
                                                          std::string("a|b"),
                                                          std::string("a*"),
                                                          std::string("a?"),
                                                          std::string("a\"b"),
                                                          std::string("a<b"),
                                                          std::string("a>b")}) {
    EXPECT_EQ(Read(name), std::nullopt) << name;
  }
}

}  // namespace
