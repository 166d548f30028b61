#include "platform/win32/win32_keep_awake.h"

#include <windows.h>

namespace pandrel::platform::win32 {

void Win32KeepAwake::SetKeepAwake(bool on) {
  // A state, not a counter: ES_CONTINUOUS alone clears what an earlier request set.
  SetThreadExecutionState(on ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED
                             : ES_CONTINUOUS);
}

}  // namespace pandrel::platform::win32
