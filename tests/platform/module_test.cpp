/*
 * Exercises the platform module through a test host, with fakes in place of the file chooser,
 * keep-awake and picture conversion. A test sets what the fakes will answer, calls a method by its
 * name and compares the settled promise with the exact value a script would get. A pick first asks
 * the chooser on the UI thread, then reads or converts on another thread; the threading tests hold
 * the fake conversion there and watch what can still run. The fixture keeps its own pointers to
 * the fakes, so a test can set them between calls and read what they recorded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/platform_services.h"
#include "platform/quorlo_platform.h"
#include "platform/wallpaper_conversions.h"
#include "support/base64.h"
#include "tests/bridge/test_host.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/own_thread.h"

namespace pandrel::platform {
// Has to be in the namespace of FileFilter: comparing the nested vectors of filters finds it by
// argument-dependent lookup, which would not look in the unnamed namespace below.
bool operator==(const FileFilter& a, const FileFilter& b) {
  return a.label == b.label && a.patterns == b.patterns;
}
}  // namespace pandrel::platform

namespace {

using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;
using namespace std::chrono_literals;

// Stands for the desktop's chooser: answers with a set path and records what it was shown.
class FakeChooser final : public pandrel::platform::FileChooser {
 public:
  // Records the filters and the thread before it throws or answers, so a failing call leaves its
  // trace too. An empty answer is how a cancel is reported.
  std::string ChooseFile(const std::vector<pandrel::platform::FileFilter>& filters) override {
    std::lock_guard lock(mutex);
    shown.push_back(filters);
    thread = std::this_thread::get_id();
    if (!failure.empty()) throw pandrel::platform::ChooserError(failure);
    return answer;
  }
  // Covers the body of ChooseFile only. Tests set answer and failure without it, so they must do
  // that while no pick is still waiting for the chooser.
  std::mutex mutex;
  std::string answer, failure;
  std::vector<std::vector<pandrel::platform::FileFilter>> shown;
  std::thread::id thread;
};

// Has no lock: the test reads the requests only after CallAndWait has returned for each call.
class FakeKeepAwake final : public pandrel::platform::KeepAwake {
 public:
  void SetKeepAwake(bool on) override { requests.push_back(on); }
  std::vector<bool> requests;
};

// Converts by a set rule, optionally waiting until the test lets it go on; stops, as the real one
// does, when asked to.
class FakeImaging final : public pandrel::platform::WallpaperImaging {
 public:
  // With hold set, stays in the loop until the test clears it or a stop is requested; only then
  // does it look at error. The path is recorded just before a successful return, so a failed or
  // stopped conversion leaves convertedPath as it was.
  std::vector<uint8_t> ConvertToWallpaper(const std::string& path, std::stop_token stop) override {
    std::unique_lock lock(mutex);
    thread = std::this_thread::get_id();
    // Announced before the hold loop, so a test can wait until the conversion surely occupies its
    // thread. Nothing here sets it back to false; a test that converts twice must do so itself.
    converting = true;
    changed.notify_all();
    // Looks at the token between rows as the real decoder does, with no stop callback: libstdc++
    // 12's stop callbacks on MinGW-w64 deadlock now and then when a stop races their removal.
    while (hold) {
      if (stop.stop_requested())
        throw pandrel::platform::ImagingError("The conversion was stopped");
      // Waiting gives up the mutex, which lets the test change hold. The timeout matters for a
      // stop, which notifies nobody: it is noticed at the next pass, about a millisecond later.
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (!error.empty()) throw pandrel::platform::ImagingError(error);
    convertedPath = path;
    // One repeated byte makes the expected Base64 easy to build in the test, and a changed size
    // gives a result of the wrong length.
    return std::vector<uint8_t>(size, 7);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false, converting = false;
  std::string error, convertedPath;
  // Four bytes for each of 240 x 112 pixels: 107520 bytes.
  size_t size = 240 * 112 * 4;
  std::thread::id thread;
};

// Builds the whole error object, so that comparing with it also checks the code and the null
// userInfo, not just the message.
JSValue Rejection(std::string message) {
  return JSValueObject{
      {"code", "EUNSPECIFIED"}, {"message", std::move(message)}, {"userInfo", nullptr}};
}

// The host is declared after the fakes and is therefore destroyed before the fixture lets go of
// them.
class PlatformModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Load<QuorloQ5::QuorloPlatform>(
        pandrel::platform::PlatformServices{chooser, keepAwake, imaging});
    // RunSync returns after the lambda has run, so uiThread is set before a test body compares
    // with it.
    host.UIThread().RunSync([this] { uiThread = std::this_thread::get_id(); });
  }

  std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();
  std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
  std::shared_ptr<FakeImaging> imaging = std::make_shared<FakeImaging>();
  react::testing::TestHost host;
  std::thread::id uiThread;
  TempDir dir;
};

// Which methods there are is declared_methods_test's to say; here, their kind and order.
TEST_F(PlatformModuleTest, RegistersPromiseMethodsThenInit) {
  EXPECT_TRUE(react::testing::IsEventsThenPromiseMethodsThenInit(host.Registered()))
      << ::testing::PrintToString(host.Registered());
}

TEST_F(PlatformModuleTest, SetKeepScreenOnPassesTheCoercedStateAndResolvesNull) {
  for (const JSValue& args : {JSValue(JSValueArray{true}), JSValue(JSValueArray{"false"}),
                              JSValue(JSValueArray{0}), JSValue(JSValueArray{})}) {
    const auto s = host.CallAndWait("setKeepScreenOn", args);
    EXPECT_TRUE(s.resolved);
    EXPECT_TRUE(s.value.IsNull());
  }
  // The values follow JavaScript truthiness: the string "false" is not empty and so turns the
  // display on, while 0 and a missing argument turn it off.
  EXPECT_EQ(keepAwake->requests, (std::vector<bool>{true, true, false, false}));
  host.Release();
  host.Load<QuorloQ5::QuorloPlatform>();  // with no keep-awake service
  EXPECT_TRUE(host.CallAndWait("setKeepScreenOn", JSValueArray{true}).resolved);
}

TEST_F(PlatformModuleTest, ChoosersShowTheirFiltersOnTheUiThread) {
  // Cancelling keeps this test to the chooser step: no file is read and nothing is converted.
  chooser->answer = "";
  for (const char* method : {"pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"}) {
    const auto s = host.CallAndWait(method);
    EXPECT_TRUE(s.resolved) << method;
    EXPECT_TRUE(s.value.IsNull()) << method;  // cancel
    EXPECT_EQ(chooser->thread, uiThread) << method;
  }
  using F = pandrel::platform::FileFilter;
  // The fake adds one entry for each call, so the outer list follows the order of the methods in
  // the loop above. The order of the filters within an entry counts as well.
  EXPECT_EQ(
      chooser->shown,
      (std::vector<std::vector<F>>{
          {F{"Text Files (*.txt)", "*.txt"}, F{"All Files (*.*)", "*.*"}},
          {F{"Firmware Binary (*.bin)", "*.bin"}, F{"All Files (*.*)", "*.*"}},
          {F{"Image Files (*.png;*.jpg;*.jpeg;*.bmp;*.webp)", "*.png;*.jpg;*.jpeg;*.bmp;*.webp"},
           F{"All Files (*.*)", "*.*"}}}));
}

// The bytes must arrive unchanged: line endings are not translated and a byte order mark stays in
// the text. The name is the last part of the path, extension included, and may be outside ASCII.
TEST_F(PlatformModuleTest, PickTextFileGivesNameAndBytes) {
  const struct {
    std::string fileName, content;
  } cases[] = {
      {"notes.txt", "plain"},
      {"empty.txt", ""},
      {"windows.txt", "one\r\ntwo\r\n"},
      {"bom.txt", "\xef\xbb\xbfwith mark"},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.log", "any extension"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / c.fileName, c.content);
    chooser->answer = dir / c.fileName;
    const auto s = host.CallAndWait("pickTextFile");
    EXPECT_TRUE(s.resolved);
    EXPECT_EQ(s.value, JSValue(JSValueObject{{"name", c.fileName}, {"text", c.content}}));
  }
}

TEST_F(PlatformModuleTest, PickBinaryFileGivesBase64AndName) {
  std::string every;
  // Holds each byte value once, zero included, so any treatment of the content as text would show
  // in the Base64.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  WriteFile(dir / "app_v2.bin", every);
  WriteFile(dir / "empty.bin", "");
  // The braced list needs both pairs to have one type, const char* with std::string; that is why
  // the empty content is written std::string() and not as a literal.
  for (const auto& [name, content] :
       {std::pair{"app_v2.bin", every}, std::pair{"empty.bin", std::string()}}) {
    chooser->answer = dir / name;
    const auto s = host.CallAndWait("pickBinaryFile");
    EXPECT_TRUE(s.resolved);
    EXPECT_EQ(s.value, JSValue(JSValueObject{{"base64", pandrel::support::Base64Encode(content)},
                                             {"name", name}}));
  }
}

// The chosen file is read (and encoded) on the module's file thread, after the work queued there
// before it.
TEST_F(PlatformModuleTest, PickedFilesAreReadOffTheUiThreadWhichStaysResponsive) {
  // 3145730 bytes leave a remainder of 2 when divided by three, so the Base64 ends with one
  // padding sign.
  std::string bytes(3 * 1024 * 1024 + 2, '\0');  // more than one part, not a multiple of three
  // Gives printable characters from 32 to 126 in a pattern that repeats every 95 bytes; index 14
  // gives 32 + 98 % 95 = 35, a "#". As 95 divides no power of two, parts of such a size put in the
  // wrong order would not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(' ' + i * 7 % 95);
  WriteFile(dir / "large.bin", bytes);
  const struct {
    const char* method;
    JSValue answer;
  } cases[] = {
      {"pickTextFile", JSValueObject{{"name", "large.bin"}, {"text", bytes}}},
      {"pickBinaryFile",
       JSValueObject{{"base64", pandrel::support::Base64Encode(bytes)}, {"name", "large.bin"}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(imaging->mutex);
      imaging->hold = true;
      // Still true from the round before; without this the wait below would return at once, before
      // the new conversion holds the thread.
      imaging->converting = false;
    }
    chooser->answer = dir / "photo.jpg";
    // Goes first to occupy the file thread: while it is held, the read queued behind it cannot
    // begin.
    const auto conversion = host.Invoke("pickWallpaperRgba240x112");
    {
      std::unique_lock lock(imaging->mutex);
      ASSERT_TRUE(imaging->changed.wait_for(lock, 5s, [&] { return imaging->converting; }));
    }
    // Can be changed now, because a conversion that has begun means the first pick already has its
    // path.
    chooser->answer = dir / "large.bin";
    const auto call = host.Invoke(c.method);
    // The method has handed the chooser to the UI thread, which has run it and is free again
    // while the read waits its turn.
    host.ModuleThread().RunSync([] {});
    // Must come after the module thread has been emptied; otherwise the chooser might not be
    // queued here yet and the check below would prove nothing.
    host.UIThread().RunSync([] {});
    EXPECT_FALSE(call->IsSettled()) << c.method;
    {
      std::lock_guard lock(imaging->mutex);
      imaging->hold = false;
    }
    imaging->changed.notify_all();
    ASSERT_TRUE(conversion->Wait());
    const auto s = call->Wait();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, c.answer) << c.method;
  }
}

// A chosen file that cannot be read is not a cancel: the name is still given, with empty content.
TEST_F(PlatformModuleTest, UnreadableChosenFileGivesEmptyContent) {
  std::filesystem::create_directories(dir / "folder.txt");
#ifndef _WIN32
  // Opening a pipe for reading normally blocks until a writer opens it, so a read without care for
  // this would hang the file thread.
  ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);  // no writer ever comes
#endif
  for (const char* name : {"gone.txt", "folder.txt", "pipe.txt"}) {
    chooser->answer = dir / name;
    EXPECT_EQ(host.CallAndWait("pickTextFile").value,
              JSValue(JSValueObject{{"name", name}, {"text", ""}}));
    EXPECT_EQ(host.CallAndWait("pickBinaryFile").value,
              JSValue(JSValueObject{{"base64", ""}, {"name", name}}));
  }
}

TEST_F(PlatformModuleTest, NoChooserCountsAsCancel) {
  host.Release();
  // Loaded with no services at all. For the wallpaper the missing chooser decides, with null; a
  // missing conversion service alone gives a rejection, as a later test shows.
  host.Load<QuorloQ5::QuorloPlatform>();
  for (const char* method : {"pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"}) {
    const auto s = host.CallAndWait(method);
    EXPECT_TRUE(s.resolved) << method;
    EXPECT_TRUE(s.value.IsNull()) << method;
  }
}

TEST_F(PlatformModuleTest, AFailingChooserRejectsWithItsReasonNotAsACancel) {
  chooser->failure = "The file chooser failed (CDERR_DIALOGFAILURE)";
  for (const char* method : {"pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"}) {
    const auto s = host.CallAndWait(method);
    EXPECT_FALSE(s.resolved) << method;
    EXPECT_EQ(s.value, Rejection("The file chooser failed (CDERR_DIALOGFAILURE)")) << method;
  }
}

// Uses no fixture, because the fixture's SetUp needs a UI thread to run on.
TEST(PlatformModuleWithoutDispatcher, ChoosersAreRejectedAsDestroyed) {
  auto chooser = std::make_shared<FakeChooser>();
  react::testing::TestHost host(/*withUiDispatcher=*/false);
  host.Load<QuorloQ5::QuorloPlatform>(
      pandrel::platform::PlatformServices{chooser, nullptr, nullptr});
  for (const char* method : {"pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"}) {
    const auto s = host.CallAndWait(method);
    EXPECT_FALSE(s.resolved) << method;
    EXPECT_EQ(s.value, Rejection("Promise destroyed.")) << method;
  }
  // The chooser must not be shown on some other thread instead.
  EXPECT_TRUE(chooser->shown.empty());
}

TEST_F(PlatformModuleTest, WallpaperResolvesWithThePixelsAndName) {
  chooser->answer = dir / "photo.jpg";
  const auto s = host.CallAndWait("pickWallpaperRgba240x112");
  EXPECT_TRUE(s.resolved);
  const std::string base64 = pandrel::support::Base64Encode(std::vector<uint8_t>(240 * 112 * 4, 7));
  // 107520 bytes are 35840 groups of three, each giving four characters, with no padding.
  EXPECT_EQ(base64.size(), 143360u);
  EXPECT_EQ(s.value, JSValue(JSValueObject{{"base64Rgba", base64}, {"name", "photo.jpg"}}));
  // The conversion gets the full path, while the script is told only the file name.
  EXPECT_EQ(imaging->convertedPath, dir / "photo.jpg");
}

TEST_F(PlatformModuleTest, WallpaperFailuresRejectWithTheLibrarysText) {
  chooser->answer = dir / "broken.png";
  imaging->error = "VipsForeignLoad: \"broken.png\" is not a known file format\n";
  // The line break that ends the library's text is not part of the message.
  EXPECT_EQ(host.CallAndWait("pickWallpaperRgba240x112").value,
            Rejection("VipsForeignLoad: \"broken.png\" is not a known file format"));
  imaging->error.clear();
  // 1000 bytes instead of 107520: a result of the wrong length is rejected as a whole. The error
  // had to be cleared first, since the fake throws it before it looks at size.
  imaging->size = 1000;  // never a partial result
  const auto partial = host.CallAndWait("pickWallpaperRgba240x112");
  EXPECT_FALSE(partial.resolved);
  // Only the code is compared here, which leaves the wording of the message free.
  EXPECT_EQ(partial.value.AsObject().at("code"), JSValue("EUNSPECIFIED"));
  host.Release();
  host.Load<QuorloQ5::QuorloPlatform>(
      pandrel::platform::PlatformServices{chooser, nullptr, nullptr});
  const auto none = host.CallAndWait("pickWallpaperRgba240x112");
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.value.AsObject().at("code"), JSValue("EUNSPECIFIED"));
}

TEST_F(PlatformModuleTest, WallpaperConvertsOffTheUiThreadWhichStaysResponsive) {
  chooser->answer = dir / "large.jpg";
  {
    std::lock_guard lock(imaging->mutex);
    // Set before the call, or the conversion could be over before the test looks.
    imaging->hold = true;
  }
  const auto call = host.Invoke("pickWallpaperRgba240x112");
  {
    std::unique_lock lock(imaging->mutex);
    ASSERT_TRUE(imaging->changed.wait_for(lock, 5s, [&] { return imaging->converting; }));
  }
  // The UI thread runs other work while the conversion is held.
  std::promise<void> ran;
  // Would not run in time if the UI thread were itself inside the held conversion.
  host.UIThread().Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(call->IsSettled());
  {
    std::lock_guard lock(imaging->mutex);
    imaging->hold = false;
  }
  imaging->changed.notify_all();
  const auto s = call->Wait();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->resolved);
  EXPECT_NE(imaging->thread, uiThread);
}

TEST_F(PlatformModuleTest, ReleaseStopsAConversionInFlightAndDoesNotWaitForIt) {
  chooser->answer = dir / "large.jpg";
  {
    std::lock_guard lock(imaging->mutex);
    imaging->hold = true;  // never let go: only the release can end this conversion
  }
  const auto call = host.Invoke("pickWallpaperRgba240x112");
  {
    std::unique_lock lock(imaging->mutex);
    ASSERT_TRUE(imaging->changed.wait_for(lock, 5s, [&] { return imaging->converting; }));
  }
  // Returns although hold is still set, so it cannot be waiting for the conversion to finish by
  // itself.
  host.Release();
  const auto s = call->Wait();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->resolved);
  // This is the fake's own text, which shows that the stop request reached the conversion and that
  // its error settled the promise after the release.
  EXPECT_EQ(s->value, Rejection("The conversion was stopped"));
}

TEST_F(PlatformModuleTest, StorageAndFontMethodsNeverReject) {
  // Points the store at a folder whose parents do not exist, so storage has nowhere to write.
  pandrel::testing::ScopedEnv local("LOCALAPPDATA", (dir / "no/such/parent").c_str());
  // Missing arguments and a font name that climbs out of its folder all end in null, which a
  // script can handle without a catch.
  for (const auto& [method, args] :
       {std::pair{"storageGet", JSValueArray{}}, std::pair{"storageSet", JSValueArray{}},
        std::pair{"readBundledFont", JSValueArray{"../../etc/passwd"}},
        std::pair{"readBundledFont", JSValueArray{}}}) {
    const auto s = host.CallAndWait(method, args);
    EXPECT_TRUE(s.resolved) << method;
    EXPECT_TRUE(s.value.IsNull()) << method;
  }
}

TEST(WallpaperConversions, ReleasedOnTheirOwnThreadStopACheckedBuild) {
  pandrel::testing::ReleaseOnItsOwnThread(
      std::make_unique<pandrel::platform::WallpaperConversions>(),
      [](pandrel::platform::WallpaperConversions& conversions, std::function<void()> work) {
        // Post hands its work a stop token, which the helper's plain function does not take; the
        // lambda drops it.
        conversions.Post([work = std::move(work)](std::stop_token) { work(); });
      },
      "WallpaperConversions");
}

}  // namespace
