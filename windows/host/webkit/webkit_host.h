// The React host on GTK 3 and WebKitGTK: one window with one webview showing the bundle's page.
// Runs on: the UI thread.
#pragma once

#include <memory>

#include "bridge/react_host.h"

namespace pandrel::host::webkit {

// Below this the application's panels do not fit; the window cannot be made smaller.
inline constexpr int kMinimumWidth = 800;
inline constexpr int kMinimumHeight = 600;

class WebKitAppBuilder final : public react::IReactNativeAppBuilder {
 public:
  // Developer support (development.h) can be switched on only in an app built with
  // `developmentStart`, which only the development executable asks for.
  explicit WebKitAppBuilder(bool developmentStart = false) : developmentStart_(developmentStart) {}
  // Initializes GTK on first use; throws when there is no display.
  std::unique_ptr<react::IReactNativeApp> Build() override;

 private:
  const bool developmentStart_;
};

}  // namespace pandrel::host::webkit
