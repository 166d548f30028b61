// pandrel-dev: Pandrel's development start, run by scripts/dev.sh and never installed. It shows
// the development bundle in BUNDLE_DIR and reloads it whenever standard input says "reload"
// (host/webkit/development.h) and ends with its standard input; fonts and icon come from its own
// folder, as the program's do.
//   pandrel-dev BUNDLE_DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/desktop_platforms.h"
#include "host/startup.h"
#include "host/webkit/shutdown_signals.h"
#include "platform/platform_files.h"

int main(int argc, char** argv) {
  pandrel::host::webkit::CatchShutdownSignalsEarly();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
    return 2;
  }
  char* bundleDir = realpath(argv[1], nullptr);
  if (!bundleDir) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string bundle(bundleDir);
  std::free(bundleDir);
  return pandrel::host::RunPandrelForDevelopment(pandrel::platform::ApplicationDirectory(), bundle,
                                                 pandrel::host::DesktopPackage());
}
