#include "platform/quorlo_platform.h"

#include <chrono>
#include <exception>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/bundled_font.h"
#include "platform/platform_files.h"
#include "platform/platform_services.h"
#include "platform/storage.h"
#include "support/base64.h"
#include "support/debug_log.h"
#include "support/failure_message.h"

namespace QuorloQ5 {
namespace {

using react::JSValue;
using react::JSValueObject;
using react::ReactPromise;

const std::vector<pandrel::platform::FileFilter> kTextFilters{{"Text Files (*.txt)", "*.txt"},
                                                              {"All Files (*.*)", "*.*"}};
const std::vector<pandrel::platform::FileFilter> kBinaryFilters{
    {"Firmware Binary (*.bin)", "*.bin"}, {"All Files (*.*)", "*.*"}};
const std::vector<pandrel::platform::FileFilter> kImageFilters{
    {"Image Files (*.png;*.jpg;*.jpeg;*.bmp;*.webp)", "*.png;*.jpg;*.jpeg;*.bmp;*.webp"},
    {"All Files (*.*)", "*.*"}};

constexpr size_t kWallpaperBytes =
    size_t{pandrel::platform::kWallpaperWidth} * pandrel::platform::kWallpaperHeight * 4;

// The chosen path, or "" when the user cancelled or there is no chooser.
std::string ChooseFile(const std::shared_ptr<pandrel::platform::FileChooser>& chooser,
                       const std::vector<pandrel::platform::FileFilter>& filters) {
  const auto start = std::chrono::steady_clock::now();
  std::string path = chooser ? chooser->ChooseFile(filters) : std::string();
  PANDREL_DEBUG(pandrel::support::kLogPlatform, "chooser for %s: %s (%.0f ms)",
                filters.front().label.c_str(),
                !chooser       ? "no chooser"
                : path.empty() ? "cancelled"
                               : pandrel::support::Printable(path, 1000).c_str(),
                pandrel::support::MillisecondsSince(start));
  return path;
}

// Runs `work` on the UI thread. Without a UI dispatcher the work, and with it its copy of the
// promise, is dropped, and the bridge rejects the promise with "Promise destroyed.".
void PostToUiThread(const std::shared_ptr<react::IReactContext>& context,
                    std::function<void()> work) {
  if (!context) return;
  if (const auto dispatcher = context->UIDispatcher()) dispatcher->Post(std::move(work));
}

// Reads the chosen file for a chooser's result; a file that cannot be read gives empty content.
std::string ReadChosenFile(const std::string& path) {
  std::optional<std::string> content = pandrel::platform::ReadRegularFile(path);
  if (!content)
    PANDREL_DEBUG(pandrel::support::kLogPlatform, "%s cannot be read: given as empty",
                  pandrel::support::Printable(path, 1000).c_str());
  return content.value_or(std::string());
}

void ConvertWallpaper(const std::shared_ptr<pandrel::platform::WallpaperImaging>& imaging,
                      const std::string& path, const std::stop_token& stop,
                      const ReactPromise<JSValue>& result) {
  const auto start = std::chrono::steady_clock::now();
  try {
    if (stop.stop_requested()) throw pandrel::platform::ImagingError("The conversion was stopped");
    if (!imaging) throw pandrel::platform::ImagingError("No image conversion is available.");
    const std::vector<uint8_t> rgba = imaging->ConvertToWallpaper(path, stop);
    if (rgba.size() != kWallpaperBytes)
      throw pandrel::platform::ImagingError("The image conversion gave a wrong number of pixels.");
    PANDREL_DEBUG(pandrel::support::kLogPlatform, "wallpaper from %s converted (%.0f ms)",
                  pandrel::support::Printable(path, 1000).c_str(),
                  pandrel::support::MillisecondsSince(start));
    result.Resolve(JSValueObject{{"base64Rgba", pandrel::support::Base64Encode(rgba)},
                                 {"name", std::string(pandrel::platform::FileName(path))}});
  } catch (const std::exception& error) {
    PANDREL_DEBUG(pandrel::support::kLogPlatform, "wallpaper from %s not converted: %s (%.0f ms)",
                  pandrel::support::Printable(path, 1000).c_str(), error.what(),
                  pandrel::support::MillisecondsSince(start));
    result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
  }
}

}  // namespace

void QuorloPlatform::storageGet(std::string key, ReactPromise<JSValue> result) {
  try {
    if (auto value = pandrel::platform::ReadEntry(key))
      return result.Resolve(JSValue(std::move(*value)));
  } catch (const std::exception&) {
    // Any failure reads as no entry.
  }
  result.Resolve(nullptr);
}

void QuorloPlatform::storageSet(std::string key, std::string value, ReactPromise<void> result) {
  try {
    pandrel::platform::WriteEntry(key, value);
  } catch (const std::exception&) {
    // Nothing stored; the caller sees null either way.
  }
  result.Resolve();
}

void QuorloPlatform::readBundledFont(std::string name, ReactPromise<JSValue> result) {
  try {
    if (auto text = pandrel::platform::ReadBundledFont(
            pandrel::platform::ApplicationDirectory() + pandrel::platform::kPathSeparator + "Fonts",
            name))
      return result.Resolve(JSValue(std::move(*text)));
  } catch (const std::exception&) {
    // Any failure reads as a missing font.
  }
  result.Resolve(nullptr);
}

QuorloPlatform::~QuorloPlatform() {
  alive->Close();
  if (keptAwakeBy) keptAwakeBy->SetKeepAwake(false);
}

void QuorloPlatform::setKeepScreenOn(bool on, ReactPromise<void> result) {
  if (const auto& keepAwake = services.keepAwake) {
    keepAwake->SetKeepAwake(on);
    keptAwakeBy = on ? keepAwake : nullptr;
  }
  result.Resolve();
}

void QuorloPlatform::pickTextFile(ReactPromise<JSValue> result) {
  PostToUiThread(reactContext, [result, chooser = services.fileChooser] {
    try {
      const std::string path = ChooseFile(chooser, kTextFilters);
      if (path.empty()) return result.Resolve(nullptr);
      result.Resolve(JSValueObject{{"name", std::string(pandrel::platform::FileName(path))},
                                   {"text", ReadChosenFile(path)}});
    } catch (const std::exception&) {
      result.Resolve(nullptr);
    }
  });
}

void QuorloPlatform::pickBinaryFile(ReactPromise<JSValue> result) {
  PostToUiThread(reactContext, [result, chooser = services.fileChooser] {
    try {
      const std::string path = ChooseFile(chooser, kBinaryFilters);
      if (path.empty()) return result.Resolve(nullptr);
      result.Resolve(JSValueObject{{"base64", pandrel::support::Base64Encode(ReadChosenFile(path))},
                                   {"name", std::string(pandrel::platform::FileName(path))}});
    } catch (const std::exception&) {
      result.Resolve(nullptr);
    }
  });
}

void QuorloPlatform::pickWallpaperRgba240x112(ReactPromise<JSValue> result) {
  PostToUiThread(reactContext, [result, services = services, liveness = alive, module = this] {
    std::string path;
    try {
      path = ChooseFile(services.fileChooser, kImageFilters);
    } catch (const std::exception&) {
      // A failing chooser counts as a cancel.
    }
    if (path.empty()) return result.Resolve(nullptr);
    // Decoding a large photo takes a while; the window stays responsive while the module's
    // conversion thread does it and settles the promise. A module already released has no thread:
    // the dropped promise rejects.
    pandrel::support::Inside inside(*liveness);
    if (!inside) return;
    module->wallpaperConversions->Post(
        [imaging = services.wallpaperImaging, path = std::move(path),
         result](std::stop_token stop) { ConvertWallpaper(imaging, path, stop, result); });
  });
}

}  // namespace QuorloQ5
