// chooser_probe: shows the Win32 chooser with the text-file filters and prints what it gave back,
// as UTF-8, one line (an empty line for cancel). Driven by chooser_test.sh.
#include <cstdio>

#include "platform/win32/win32_file_chooser.h"

int main() {
  pandrel::platform::win32::Win32FileChooser chooser;
  const std::string chosen =
      chooser.ChooseFile({{"Text Files (*.txt)", "*.txt"}, {"All Files (*.*)", "*.*"}});
  std::printf("chosen:%s\n", chosen.c_str());
  return 0;
}
