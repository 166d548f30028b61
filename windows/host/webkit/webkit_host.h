// The React host on GTK 3 and WebKitGTK: one window with one webview showing the bundle's page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/react_host.h"

namespace pandrel::host::webkit {

class WebKitAppBuilder final : public react::IReactNativeAppBuilder {
 public:
  // Initializes GTK on first use; throws when there is no display.
  std::unique_ptr<react::IReactNativeApp> Build() override;
};

// The file in `bundleDir` that the page's request path names, or nothing when the path is malformed
// or leads outside the folder (through "..", an encoded one, or a symbolic link).
std::optional<std::string> BundleFilePath(const std::string& bundleDir, std::string_view requestPath);

}  // namespace pandrel::host::webkit
