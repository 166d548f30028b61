// The wallpaper conversions of one QuorloPlatform, and its picked files read. Runs on: a
// conversion thread of its own, one piece of work at a time in order; never the UI or the module
// thread.
#pragma once

#include <functional>
#include <stop_token>

#include "support/task.h"

namespace pandrel::platform {

class WallpaperConversions {
 public:
  WallpaperConversions() = default;
  WallpaperConversions(const WallpaperConversions&) = delete;
  WallpaperConversions& operator=(const WallpaperConversions&) = delete;
  // Nobody is left to take a result: asks the conversion in flight to stop (it ends within a row
  // of decoding), lets the queued ones see the same, and returns once the thread has ended.
  ~WallpaperConversions() { stop_.request_stop(); }

  // Runs `convert` on the conversion thread; its token says when to give up. Safe from any thread.
  void Post(std::function<void(std::stop_token)> convert) {
    thread_.Post([convert = std::move(convert), stop = stop_.get_token()] { convert(stop); });
  }

 private:
  std::stop_source stop_;
  // Declared last: joined before the stop source goes.
  support::ExecutorThread thread_{"WallpaperConversions"};
};

}  // namespace pandrel::platform
