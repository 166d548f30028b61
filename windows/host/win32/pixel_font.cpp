// The Win32 side of host/pixel_font.h: the per-user Fonts folder, its HKCU registry value, the
// system's font table.
#include "host/pixel_font.h"

#include <shlobj.h>
#include <windows.h>

#include <string>

#include "support/win32_text.h"

namespace pandrel::host {
namespace {

constexpr wchar_t kFontsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
// Marks the logon session once the font was added in it: global atoms last as long as the
// session's window station, not as long as this process.
constexpr wchar_t kAddedInSessionAtom[] = L"Pandrel.PixelFontAdded";

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Copies through a temporary file in the folder and a move that never replaces, so that the
// destination appears whole or not at all and a file put there meanwhile is kept: an installed
// copy is never replaced, so one cut short by a crash would stay for good.
void CopyWithoutReplacing(const std::wstring& source, const std::wstring& folder,
                          const std::wstring& destination) {
  const std::wstring temporary =
      folder + L"\\.fusion_pixel_12px.ttf." + std::to_wstring(GetCurrentProcessId());
  if (!CopyFileW(source.c_str(), temporary.c_str(), FALSE) ||
      !MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH))
    DeleteFileW(temporary.c_str());
}

void Register(const std::wstring& installed) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kFontsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, kPixelFontValueName, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(installed.c_str()),
                 static_cast<DWORD>((installed.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace

std::string UserFontsFolder() {
  wchar_t local[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local)))
    return {};
  return support::Utf8FromWide(local) + "\\Microsoft\\Windows\\Fonts";
}

void InstallPixelFont(const std::string& appDir) {
  const std::wstring source = support::WideFromUtf8(appDir + "\\Fonts\\" + kPixelFontFile);
  if (!Exists(source)) return;

  // The per-user copy when there is one after the copy step, else the shipped file alone.
  std::wstring used = source;
  bool copied = false;
  if (const std::string folderText = UserFontsFolder(); !folderText.empty()) {
    const std::wstring folder = support::WideFromUtf8(folderText);
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);  // a failure shows as a failed copy
    const std::wstring installed = folder + L"\\" + support::WideFromUtf8(kPixelFontFile);
    if (!Exists(installed)) {
      CopyWithoutReplacing(source, folder, installed);
      copied = Exists(installed);
    }
    Register(installed);
    if (Exists(installed)) used = installed;
  }
  const bool firstInSession = GlobalFindAtomW(kAddedInSessionAtom) == 0;
  const bool added = AddFontResourceExW(used.c_str(), 0, nullptr) > 0;
  if (used != source) AddFontResourceExW(source.c_str(), 0, nullptr);
  if (added && firstInSession) GlobalAddAtomW(kAddedInSessionAtom);
  // To every top-level window, waiting for none of them.
  if (added && (copied || firstInSession)) SendNotifyMessageW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0);
}

}  // namespace pandrel::host
