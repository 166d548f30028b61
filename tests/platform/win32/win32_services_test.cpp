// The Win32 desktop services against the system itself.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win32/win32_file_chooser.h"
#include "platform/win32/win32_keep_awake.h"

namespace {

// SetThreadExecutionState answers with the thread's previous state, the one way to see what stands
// (and clears it on the way).
EXECUTION_STATE TakeStandingState() { return SetThreadExecutionState(ES_CONTINUOUS); }

TEST(Win32KeepAwake, IsAStateOfTheCallingThreadNotACounter) {
  pandrel::platform::win32::Win32KeepAwake keepAwake;
  keepAwake.SetKeepAwake(true);
  keepAwake.SetKeepAwake(true);
  EXPECT_EQ(TakeStandingState(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  keepAwake.SetKeepAwake(true);
  keepAwake.SetKeepAwake(false);
  EXPECT_EQ(TakeStandingState(), ES_CONTINUOUS);
}

}  // namespace

namespace {

TEST(Win32FileChooser, FiltersArePairsEndedByAnEmptyString) {
  using namespace std::string_literals;
  EXPECT_EQ(
      pandrel::platform::win32::FilterList(
          {{"Text Files (*.txt)", "*.txt"}, {"Bilder (*.png;*.jpg) \xC3\xBC", "*.png;*.jpg"}}),
      L"Text Files (*.txt)\0*.txt\0Bilder (*.png;*.jpg) \u00FC\0*.png;*.jpg\0\0"s);
  EXPECT_EQ(pandrel::platform::win32::FilterList({}), L"\0"s);
}

}  // namespace
