// Start-up: from the executable's folder to a running React host.
#pragma once

#include <memory>
#include <string>

#include "bridge/react_host.h"

namespace pandrel::host {

// Installs the pixel font, configures the host for the bundle in `appDir`/Bundle with the modules
// of `package` and runs it until the window is closed. Returns the exit status; a failed start-up
// is one line on stderr and 1.
int RunPandrel(const std::string& appDir, std::shared_ptr<react::IReactPackageProvider> package);

// The development start (pandrel-dev, run by scripts/dev.sh): the same, with the bundle in
// `bundleDir` and developer support on (webkit/development.h).
int RunPandrelForDevelopment(const std::string& appDir, const std::string& bundleDir,
                             std::shared_ptr<react::IReactPackageProvider> package);

}  // namespace pandrel::host
