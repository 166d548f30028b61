// What the runtime needs of the page it drives: a script run in the current document, and work run
// on the UI thread. The WebKitGTK session implements it; tests give a fake.
#pragma once

#include <functional>
#include <string>

namespace pandrel::host::runtime {

class Page {
 public:
  virtual ~Page() = default;
  // UI thread: runs `script` in the current document; its result is not wanted.
  virtual void Evaluate(const std::string& script) = 0;
  // Any thread: runs `work` once, later, on the UI thread.
  virtual void Post(std::function<void()> work) = 0;
};

}  // namespace pandrel::host::runtime
