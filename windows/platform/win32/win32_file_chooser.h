// The open-file chooser through GetOpenFileNameW, modal to the active window (else to the main
// window); a failing dialog throws ChooserError with the error named. Runs on: the UI
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/platform_services.h"

namespace pandrel::platform::win32 {

class Win32FileChooser final : public FileChooser {
 public:
  std::string ChooseFile(const std::vector<FileFilter>& filters) override;
};

// The filters as GetOpenFileNameW takes them: "label\0patterns\0" pairs and one more "\0".
std::wstring FilterList(const std::vector<FileFilter>& filters);

}  // namespace pandrel::platform::win32
