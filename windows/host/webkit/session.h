// One run of the application in its window: the webview, the runtime's React instances, and their
// life: a crashed page is loaded again with back-off until it keeps crashing (then an error page
// with a Reload button), the close button asks the page (beforeunload) before everything is
// released, and SIGTERM, SIGINT and SIGHUP release everything without asking. Each of those is a
// unit of its own (page_view, message_routing, crash_recovery, closing); the session joins them.
// Runs on: the UI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/react_host.h"

typedef struct _GtkWidget GtkWidget;

namespace pandrel::host::webkit {

struct SessionConfig {
  std::vector<std::shared_ptr<react::IReactPackageProvider>> providers;
  std::string bundleRoot, bundleFile, component;
  bool development = false;  // development.h: reloads asked for on standard input
};

// Shows `window` with the application and returns once the application has ended and released
// its instance and modules.
void RunSession(const SessionConfig& config, GtkWidget* window);

}  // namespace pandrel::host::webkit
