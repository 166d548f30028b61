/*
 * Builds the WebKit host, configures its React settings and window, and runs it. Both entry points
 * go through Run and differ only in the bundle folder and the development flag. Settings, window
 * and component name are all set before Start, and a standard exception on the way becomes a line
 * on stderr and status 1.
 */
#include "host/startup.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "bridge/module.h"
#include "host/pixel_font.h"
#include "host/webkit/webkit_host.h"

namespace pandrel::host {
namespace {

int Run(const std::string& appDir, const std::string& bundleDir, bool development,
        std::shared_ptr<react::IReactPackageProvider> package) {
  try {
    InstallPixelFont(appDir);

    auto app = webkit::WebKitAppBuilder(development).Build();
    react::IReactInstanceSettings& settings = app->ReactHost().InstanceSettings();
    settings.AppendPackageProvider(std::move(package));
    settings.SetBundleRootPath("file://" + bundleDir + "/");
    settings.SetJavaScriptBundleFile("index.windows");
    settings.SetUseFastRefresh(false);
    settings.SetUseDirectDebugger(false);
    settings.SetUseDeveloperSupport(development);

    react::IAppWindow& window = app->AppWindow();
    window.SetTitle("Pandrel");
    const std::string iconPath = appDir + "/Pandrel.ico";
    struct stat status;
    // A missing icon is skipped without a message. lstat does not follow links, so even a dangling
    // one counts as present and goes to SetIcon.
    if (lstat(iconPath.c_str(), &status) == 0) {
      try {
        window.SetIcon(iconPath);
      } catch (const std::exception& e) {
        // A broken icon is not worth refusing to start over: the window keeps its default one.
        std::fprintf(stderr, "pandrel: the window icon %s cannot be used: %s\n", iconPath.c_str(),
                     e.what());
      }
    }
    window.Resize(1080, 760);
    app->ViewOptions().SetComponentName("QuorloQ5");
    app->Start();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pandrel: start-up failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int RunPandrel(const std::string& appDir, std::shared_ptr<react::IReactPackageProvider> package) {
  return Run(appDir, appDir + "/Bundle", false, std::move(package));
}

int RunPandrelForDevelopment(const std::string& appDir, const std::string& bundleDir,
                             std::shared_ptr<react::IReactPackageProvider> package) {
  return Run(appDir, bundleDir, true, std::move(package));
}

}  // namespace pandrel::host
