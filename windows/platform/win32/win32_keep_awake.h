// Keeping the display and the system awake through SetThreadExecutionState. The request belongs
// to the calling thread (the module thread): Windows drops it when that thread ends.
#pragma once

#include "platform/platform_services.h"

namespace pandrel::platform::win32 {

class Win32KeepAwake final : public KeepAwake {
 public:
  void SetKeepAwake(bool on) override;
};

}  // namespace pandrel::platform::win32
