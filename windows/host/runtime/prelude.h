// The page side of the host (prelude.js), with the host's configuration, as one script that runs
// at document start before the bundle.
#pragma once

#include <string>

namespace pandrel::host::runtime {

struct PreludeConfig {
  std::string token;        // leads every message of this page to the host
  std::string component;    // the root component that runApplication starts
  std::string bundleUrl;    // the bundle's script, relative to the page
  std::string moduleTable;  // ReactInstance::ModuleTable()
  bool forwardLog = false;  // the page's console and uncaught errors go to the host ('d' messages)
};

std::string PreludeScript(const PreludeConfig& config);

}  // namespace pandrel::host::runtime
