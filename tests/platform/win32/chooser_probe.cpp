// chooser_probe: shows the Win32 chooser with the text-file filters and prints what it gave back,
// as UTF-8, one line (an empty line for cancel), and then the current directory on a line of its
// own. Driven by chooser_test.sh.
#include <windows.h>

#include <cstdio>

#include "platform/win32/win32_file_chooser.h"
#include "support/win32_text.h"

int main() {
  pandrel::platform::win32::Win32FileChooser chooser;
  const std::string chosen =
      chooser.ChooseFile({{"Text Files (*.txt)", "*.txt"}, {"All Files (*.*)", "*.*"}});
  std::printf("chosen:%s\n", chosen.c_str());
  wchar_t directory[MAX_PATH * 4];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, directory);
  std::printf("directory:%s\n", pandrel::support::Utf8FromWide({directory, n}).c_str());
  return 0;
}
