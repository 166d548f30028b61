// A child process for the tests that kill their subject mid-work.
//   store-loop KEY SIZE_A SIZE_B  stores SIZE_A bytes of "a" and SIZE_B bytes of "b" under KEY in
//                                 turn through storageSet, until killed; writes one byte to its
//                                 standard output once the first value is stored
//   keep-awake                    asks to keep the display on, then waits to be killed
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "bridge/js_value.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/quorlo_platform.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "store-loop") == 0) {
    QuorloQ5::QuorloPlatform module;
    const std::string values[] = {std::string(std::stoul(argv[3]), 'a'),
                                  std::string(std::stoul(argv[4]), 'b')};
    react::MethodResultCallback ignore = [](const auto&) {};
    for (unsigned long i = 0;; ++i) {
      module.storageSet(
          argv[2], values[i % 2],
          react::ReactPromise<void>(std::make_shared<react::JSValueTreeWriter>(), ignore, ignore));
      if (i == 0 && ::write(1, "!", 1) != 1) return 1;
    }
  }
  if (argc == 2 && std::strcmp(argv[1], "keep-awake") == 0) {
    pandrel::platform::dbus::DBusKeepAwake keepAwake;
    keepAwake.SetKeepAwake(true);
    for (;;) ::pause();
  }
  return 2;
}
