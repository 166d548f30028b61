// QuorloPlatform: the settings store, bundled fonts, keep-awake and the file choosers. Runs on: the
// module thread (methods), the UI thread (choosers); conversions and the picked files' reads run
// on its WallpaperConversions.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/js_value.h"
#include "bridge/module.h"
#include "bridge/promise.h"
#include "platform/platform_services.h"
#include "platform/wallpaper_conversions.h"
#include "support/liveness.h"

namespace QuorloQ5 {

class QuorloPlatform {
 public:
  static void RegisterMembers(react::ModuleRegistrar<QuorloPlatform>& r) {
    r.Method("storageGet", &QuorloPlatform::storageGet);
    r.Method("storageSet", &QuorloPlatform::storageSet);
    r.Method("readBundledFont", &QuorloPlatform::readBundledFont);
    r.Method("setKeepScreenOn", &QuorloPlatform::setKeepScreenOn);
    r.Method("pickTextFile", &QuorloPlatform::pickTextFile);
    r.Method("pickBinaryFile", &QuorloPlatform::pickBinaryFile);
    r.Method("pickWallpaperRgba240x112", &QuorloPlatform::pickWallpaperRgba240x112);
  }
  // Missing services make the methods fail as their contract says for a failing platform.
  explicit QuorloPlatform(pandrel::platform::PlatformServices services = {})
      : services(std::move(services)) {}
  QuorloPlatform(const QuorloPlatform&) = delete;
  QuorloPlatform& operator=(const QuorloPlatform&) = delete;
  // A keep-awake this instance asked for ends with it (a crashed or reloaded page, a close).
  ~QuorloPlatform();

  void Initialize(const std::shared_ptr<react::IReactContext>& context) { reactContext = context; }

  void storageGet(std::string key, react::ReactPromise<react::JSValue> result);
  void storageSet(std::string key, std::string value, react::ReactPromise<void> result);
  void readBundledFont(std::string name, react::ReactPromise<react::JSValue> result);
  void setKeepScreenOn(bool on, react::ReactPromise<void> result);
  void pickTextFile(react::ReactPromise<react::JSValue> result);
  void pickBinaryFile(react::ReactPromise<react::JSValue> result);
  void pickWallpaperRgba240x112(react::ReactPromise<react::JSValue> result);

 private:
  // Shows the chooser on the UI thread, then hands the chosen path to `read` on the conversion
  // thread.
  using ChosenFileReader = std::function<void(const std::string& path, const std::stop_token& stop,
                                              const react::ReactPromise<react::JSValue>& result)>;
  void ChooseThenRead(const std::vector<pandrel::platform::FileFilter>& filters,
                      react::ReactPromise<react::JSValue> result, ChosenFileReader read);

  std::shared_ptr<react::IReactContext> reactContext;
  const pandrel::platform::PlatformServices services;
  // The service this instance asked to keep the display on, while it is on.
  std::shared_ptr<pandrel::platform::KeepAwake> keptAwakeBy;
  // The conversion thread, which the UI thread's chooser work hands the picked file to while the
  // module lives; released with the module.
  std::unique_ptr<pandrel::platform::WallpaperConversions> wallpaperConversions =
      std::make_unique<pandrel::platform::WallpaperConversions>();
  std::shared_ptr<pandrel::support::Liveness> alive =
      std::make_shared<pandrel::support::Liveness>();
};

}  // namespace QuorloQ5
