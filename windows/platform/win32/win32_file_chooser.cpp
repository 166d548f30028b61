#include "platform/win32/win32_file_chooser.h"

#include <windows.h>

#include <cderr.h>
#include <commdlg.h>

#include <string>
#include <vector>

#include "support/win32_text.h"

namespace pandrel::platform::win32 {
namespace {

// Room for any path Windows can name, not only MAX_PATH.
constexpr DWORD kNameUnits = 32768;

// The dialog moves the current directory to the picked folder (OFN_NOCHANGEDIR notwithstanding);
// relative paths elsewhere in the program must not follow it.
class CurrentDirectoryKept {
 public:
  CurrentDirectoryKept() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
      const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
      if (n < path.size()) {
        saved_.assign(path.data(), n);
        return;
      }
      path.resize(n);
    }
  }
  ~CurrentDirectoryKept() {
    if (!saved_.empty()) SetCurrentDirectoryW(saved_.c_str());
  }
  CurrentDirectoryKept(const CurrentDirectoryKept&) = delete;
  CurrentDirectoryKept& operator=(const CurrentDirectoryKept&) = delete;

 private:
  std::wstring saved_;
};

// The owner: the active window, else the program's main window (the first visible unowned
// top-level window of this, the UI, thread); none when there is neither.
HWND Owner() {
  if (HWND active = GetActiveWindow()) return active;
  HWND main = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) -> BOOL {
        if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&main));
  return main;
}

// CommDlgExtendedError's code by its name.
std::string ErrorName(DWORD code) {
  static constexpr struct {
    DWORD code;
    const char* name;
  } kNames[] = {
      {CDERR_DIALOGFAILURE, "CDERR_DIALOGFAILURE"},
      {CDERR_FINDRESFAILURE, "CDERR_FINDRESFAILURE"},
      {CDERR_INITIALIZATION, "CDERR_INITIALIZATION"},
      {CDERR_LOADRESFAILURE, "CDERR_LOADRESFAILURE"},
      {CDERR_LOADSTRFAILURE, "CDERR_LOADSTRFAILURE"},
      {CDERR_LOCKRESFAILURE, "CDERR_LOCKRESFAILURE"},
      {CDERR_MEMALLOCFAILURE, "CDERR_MEMALLOCFAILURE"},
      {CDERR_MEMLOCKFAILURE, "CDERR_MEMLOCKFAILURE"},
      {CDERR_NOHINSTANCE, "CDERR_NOHINSTANCE"},
      {CDERR_NOHOOK, "CDERR_NOHOOK"},
      {CDERR_NOTEMPLATE, "CDERR_NOTEMPLATE"},
      {CDERR_REGISTERMSGFAIL, "CDERR_REGISTERMSGFAIL"},
      {CDERR_STRUCTSIZE, "CDERR_STRUCTSIZE"},
      {FNERR_BUFFERTOOSMALL, "FNERR_BUFFERTOOSMALL"},
      {FNERR_INVALIDFILENAME, "FNERR_INVALIDFILENAME"},
      {FNERR_SUBCLASSFAILURE, "FNERR_SUBCLASSFAILURE"},
  };
  for (const auto& known : kNames)
    if (known.code == code) return known.name;
  return "error " + std::to_string(code);
}

}  // namespace

std::wstring FilterList(const std::vector<FileFilter>& filters) {
  std::wstring list;
  for (const FileFilter& filter : filters) {
    list += support::WideFromUtf8(filter.label) + L'\0';
    list += support::WideFromUtf8(filter.patterns) + L'\0';
  }
  return list + L'\0';
}

std::string Win32FileChooser::ChooseFile(const std::vector<FileFilter>& filters) {
  const std::wstring filterList = FilterList(filters);
  std::wstring name(kNameUnits, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = Owner();
  dialog.lpstrFilter = filters.empty() ? nullptr : filterList.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = kNameUnits;
  dialog.Flags =
      OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  const CurrentDirectoryKept directory;
  if (!GetOpenFileNameW(&dialog)) {
    // A cancel leaves no error code.
    if (const DWORD error = CommDlgExtendedError(); error != 0)
      throw ChooserError("The file chooser failed (" + ErrorName(error) + ")");
    return {};
  }
  return support::Utf8FromWide(name.c_str());
}

}  // namespace pandrel::platform::win32
