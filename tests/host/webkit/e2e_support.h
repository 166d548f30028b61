// Running test bundles through the real WebKitGTK host, in this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/react_host.h"

namespace pandrel::testing {

// An application folder whose path has spaces, "#", "%" and non-ASCII letters, removed at the end.
class AppFolder {
 public:
  AppFolder();
  ~AppFolder();
  const std::filesystem::path& Path() const { return path_; }
  void WriteBundle(const std::string& script) const;
  void WriteFile(const std::filesystem::path& relative, const std::string& contents) const;

 private:
  std::filesystem::path root_, path_;
};

struct RunResult {
  bool timedOut = false;
  std::string windowTitle;
};

// Builds the host as start-up does, with `providers`, and runs it until something closes the
// window (see CloseAllWindows) or `timeout` passes. `onTick`, when given, runs on the UI thread
// every 100 ms with the webview; returning true closes the window. `development`: the development
// start, developer support on.
RunResult RunApp(const AppFolder& folder,
                 std::vector<std::shared_ptr<react::IReactPackageProvider>> providers,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 std::function<bool(void* webView)> onTick = nullptr, bool development = false);

// From any thread: closes the window later, on the UI thread.
void CloseAllWindows();

// The result of a script in the page, waited for on the UI thread (nested main loop).
std::string EvaluateInPage(void* webView, const std::string& script);

// A package provider that adds the given modules.
std::shared_ptr<react::IReactPackageProvider> Package(
    std::vector<std::pair<std::string, react::ReactModuleProvider>> modules);

// The PIDs of this process's WebKit web processes.
std::vector<int> WebProcesses();

}  // namespace pandrel::testing
