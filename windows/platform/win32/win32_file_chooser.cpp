#include "platform/win32/win32_file_chooser.h"

#include <windows.h>

#include <commdlg.h>

#include "support/win32_text.h"

namespace pandrel::platform::win32 {
namespace {

// Room for any path Windows can name, not only MAX_PATH.
constexpr DWORD kNameUnits = 32768;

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
  dialog.hwndOwner = GetActiveWindow();
  dialog.lpstrFilter = filters.empty() ? nullptr : filterList.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = kNameUnits;
  dialog.Flags =
      OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  // Cancel and failure alike give "".
  if (!GetOpenFileNameW(&dialog)) return {};
  return support::Utf8FromWide(name.c_str());
}

}  // namespace pandrel::platform::win32
