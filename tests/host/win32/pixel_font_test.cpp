// The pixel-font installation against Wine's own folders, registry and font table. Run in order,
// in one process, in a fresh prefix (tests/support/with-fresh-wine-prefix.sh): the first test sees
// a user who never had the font.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/pixel_font.h"
#include "support/win32_text.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pandrel::testing::ReadFile;
using pandrel::testing::TempDir;
using pandrel::testing::Utf8FromPath;
using pandrel::testing::WriteFile;

fs::path InstalledFont() {
  return pandrel::testing::PathFromUtf8(pandrel::host::UserFontsFolder()) / "fusion_pixel_12px.ttf";
}

std::optional<std::wstring> RegisteredPath() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                   pandrel::host::kPixelFontValueName, RRF_RT_REG_SZ, nullptr, data,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

// The families GDI knows whose name starts with "Fusion Pixel", as LOGFONTs (Wine also lists the
// Unix side's fonts, where the Linux build may have installed the same font).
std::vector<LOGFONTW> PixelFontFamilies() {
  std::vector<LOGFONTW> found;
  LOGFONTW all{};
  all.lfCharSet = DEFAULT_CHARSET;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(
      dc, &all,
      [](const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
        if (std::wstring_view(font->lfFaceName).starts_with(L"Fusion Pixel"))
          reinterpret_cast<std::vector<LOGFONTW>*>(found)->push_back(*font);
        return 1;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// A top-level window on a thread of its own, as another program's window is, that notes how each
// WM_FONTCHANGE reached it: sent and waited for (ISMEX_SEND) or only notified (ISMEX_NOTIFY).
class FontChangeListener {
 public:
  FontChangeListener() {
    thread_ = std::thread([this] { Run(); });
    WaitForSingleObject(ready_, INFINITE);
    EXPECT_NE(window_, nullptr) << "no window can be made here";
  }
  ~FontChangeListener() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(barrier_);
  }
  // What reached the window before now: a notice sent to it after every notice already on its
  // way is answered in order, so the broadcasts sent before this call have arrived.
  std::vector<DWORD> Kinds() {
    if (!window_) return {};
    SendNotifyMessageW(window_, kBarrier, 0, 0);
    WaitForSingleObject(barrier_, INFINITE);
    return kinds_;
  }

 private:
  static constexpr UINT kBarrier = WM_APP + 1;
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<FontChangeListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_FONTCHANGE && self)
      self->kinds_.push_back(InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_NOTIFY));
    if (message == kBarrier && self) SetEvent(self->barrier_);
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, w, l);
  }
  void Run() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"PandrelFontChangeListener";
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10,
                              nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetEvent(ready_);
    if (!window_) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }

  HANDLE ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE barrier_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HWND window_ = nullptr;
  std::vector<DWORD> kinds_;  // the window's thread writes it before the barrier's event
  std::thread thread_;
};

class PixelFontTest : public ::testing::Test {
 protected:
  void WithShippedFont() {
    fs::create_directories(app_.Path() / "Fonts");
    fs::copy_file(PANDREL_PIXEL_FONT, app_.Path() / "Fonts" / "fusion_pixel_12px.ttf");
  }
  std::string AppDir() const { return Utf8FromPath(app_.Path()); }
  TempDir app_;
};

TEST_F(PixelFontTest, WithoutTheShippedFontNothingHappens) {
  ASSERT_FALSE(fs::exists(InstalledFont())) << "the prefix is not fresh";
  pandrel::host::InstallPixelFont(AppDir());
  EXPECT_FALSE(fs::exists(InstalledFont().parent_path()));
  EXPECT_EQ(RegisteredPath(), std::nullopt);
}

// A shipped font that cannot be copied (held open by another program): the value is written as
// at every start, and the shipped file is added in its place and announced.
TEST_F(PixelFontTest, ALockedShippedFontIsAddedInPlaceOfTheCopy) {
  WithShippedFont();
  const fs::path shipped = app_.Path() / "Fonts" / "fusion_pixel_12px.ttf";
  HANDLE lock = CreateFileW(shipped.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  FontChangeListener listener;
  pandrel::host::InstallPixelFont(AppDir());
  CloseHandle(lock);
  EXPECT_FALSE(fs::exists(InstalledFont()));
  EXPECT_EQ(RegisteredPath(), InstalledFont().wstring());
  EXPECT_EQ(listener.Kinds(), std::vector<DWORD>{ISMEX_NOTIFY});
}

TEST_F(PixelFontTest, FirstStartCopiesRegistersAndAddsTheFont) {
  WithShippedFont();
  FontChangeListener listener;
  pandrel::host::InstallPixelFont(AppDir());
  // The copy was just made: announced, waiting for no window.
  EXPECT_EQ(listener.Kinds(), std::vector<DWORD>{ISMEX_NOTIFY});
  EXPECT_EQ(ReadFile(InstalledFont()), ReadFile(app_.Path() / "Fonts" / "fusion_pixel_12px.ttf"));
  EXPECT_EQ(RegisteredPath(), InstalledFont().wstring());
  // Nothing else of ours is left in the folder (no temporary copy).
  EXPECT_EQ(std::distance(fs::directory_iterator(InstalledFont().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(PixelFontTest, TheFontIsSelectableByTheFaceNameGdiGivesIt) {
  const std::vector<LOGFONTW> families = PixelFontFamilies();
  ASSERT_FALSE(families.empty());
  for (LOGFONTW font : families) {
    // LOGFONT holds 31 characters and a terminator; the family's own name is longer (38).
    const std::wstring face = font.lfFaceName;
    EXPECT_LE(face.size(), static_cast<size_t>(LF_FACESIZE - 1));
    font.lfHeight = -12;
    HFONT handle = CreateFontIndirectW(&font);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, handle);
    wchar_t selected[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, selected);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(handle);
    EXPECT_EQ(std::wstring(selected), face);
  }
}

TEST_F(PixelFontTest, ASecondStartInTheSessionAnnouncesNothing) {
  WithShippedFont();
  FontChangeListener listener;
  pandrel::host::InstallPixelFont(AppDir());
  EXPECT_EQ(RegisteredPath(), InstalledFont().wstring());
  EXPECT_EQ(listener.Kinds(), std::vector<DWORD>{});
}

TEST_F(PixelFontTest, LaterStartsKeepTheInstalledCopyAndRegisterItAgain) {
  WithShippedFont();
  WriteFile(InstalledFont(), "the user's own copy");
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                      pandrel::host::kPixelFontValueName, REG_SZ, L"x", 4),
      ERROR_SUCCESS);
  pandrel::host::InstallPixelFont(AppDir());
  EXPECT_EQ(ReadFile(InstalledFont()), "the user's own copy");
  EXPECT_EQ(RegisteredPath(), InstalledFont().wstring());
}

}  // namespace
