// Pandrel: the JavaScript application in a desktop window, with its native modules. It takes no
// arguments.
#include "host/desktop_platforms.h"
#include "host/startup.h"
#include "host/webkit/shutdown_signals.h"
#include "platform/platform_files.h"

int main() {
  pandrel::host::webkit::CatchShutdownSignalsEarly();
  return pandrel::host::RunPandrel(pandrel::platform::ApplicationDirectory(),
                                   pandrel::host::DesktopPackage());
}
