#include "platform/quorlo_platform.h"

#include <chrono>
#include <exception>
#include <functional>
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

// A chosen file that cannot be read is given as empty content; the debug log says so.
void LogUnreadable(const std::string& path) {
  PANDREL_DEBUG(pandrel::support::kLogPlatform, "%s cannot be read: given as empty",
                pandrel::support::Printable(path, 1000).c_str());
}

// Reads the chosen file for a chooser's result; a file that cannot be read gives empty content.
std::string ReadChosenFile(const std::string& path) {
  std::optional<std::string> content = pandrel::platform::ReadRegularFile(path);
  if (!content) LogUnreadable(path);
  return content.value_or(std::string());
}

// The chosen file as Base64, read and encoded part by part: no copy of the whole file is ever held.
// A file that cannot be read gives empty content; a read error or a stop ends it early with what
// was read.
std::string ReadChosenFileAsBase64(const std::string& path, const std::stop_token& stop) {
  const std::optional<pandrel::platform::RegularFile> file =
      pandrel::platform::RegularFile::Open(path);
  if (!file) {
    LogUnreadable(path);
    return {};
  }
  std::string text;
  text.reserve(pandrel::support::Base64Size(static_cast<size_t>(file->Size())));
  std::vector<char> part(size_t{3} << 20);  // a multiple of three: the parts' texts join
  for (uint64_t offset = 0; !stop.stop_requested();) {
    const std::optional<size_t> n = file->ReadAt(offset, part);
    if (!n) break;
    pandrel::support::Base64Append(text, {reinterpret_cast<const uint8_t*>(part.data()), *n});
    offset += *n;
    if (*n < part.size()) break;
  }
  return text;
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

// Shows the chooser on the UI thread, then hands the chosen path to `read` on the module's file
// thread: reading or decoding a large file takes a while, and the window stays responsive. A
// cancel (or a chooser that fails with no reason) resolves null, a chooser's error rejects with it;
// `read` failing resolves null. A module already released has no thread: the dropped promise
// rejects.
void QuorloPlatform::ChooseThenRead(const std::vector<pandrel::platform::FileFilter>& filters,
                                    ReactPromise<JSValue> result, ChosenFileReader read) {
  PostToUiThread(reactContext, [&filters, result = std::move(result), read = std::move(read),
                                chooser = services.fileChooser, liveness = alive, module = this] {
    std::string path;
    try {
      path = ChooseFile(chooser, filters);
    } catch (const pandrel::platform::ChooserError& error) {
      return result.Reject(pandrel::support::PlatformFailureMessage(error.what()));
    } catch (const std::exception&) {
      // Anything else of a chooser counts as a cancel.
    }
    if (path.empty()) return result.Resolve(nullptr);
    pandrel::support::Inside inside(*liveness);
    if (!inside) return;
    module->wallpaperConversions->Post(
        [path = std::move(path), result, read](std::stop_token stop) {
          try {
            read(path, stop, result);
          } catch (const std::exception&) {
            result.Resolve(nullptr);
          }
        });
  });
}

void QuorloPlatform::pickTextFile(ReactPromise<JSValue> result) {
  ChooseThenRead(
      kTextFilters, std::move(result),
      [](const std::string& path, const std::stop_token&, const ReactPromise<JSValue>& result) {
        JSValueObject answer;
        answer.emplace("name", std::string(pandrel::platform::FileName(path)));
        answer.emplace("text", ReadChosenFile(path));
        result.Resolve(JSValue(std::move(answer)));
      });
}

void QuorloPlatform::pickBinaryFile(ReactPromise<JSValue> result) {
  ChooseThenRead(kBinaryFilters, std::move(result),
                 [](const std::string& path, const std::stop_token& stop,
                    const ReactPromise<JSValue>& result) {
                   JSValueObject answer;
                   answer.emplace("base64", ReadChosenFileAsBase64(path, stop));
                   answer.emplace("name", std::string(pandrel::platform::FileName(path)));
                   result.Resolve(JSValue(std::move(answer)));
                 });
}

void QuorloPlatform::pickWallpaperRgba240x112(ReactPromise<JSValue> result) {
  ChooseThenRead(
      kImageFilters, std::move(result),
      [imaging = services.wallpaperImaging](const std::string& path, const std::stop_token& stop,
                                            const ReactPromise<JSValue>& result) {
        ConvertWallpaper(imaging, path, stop, result);
      });
}

}  // namespace QuorloQ5
