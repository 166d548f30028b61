// What QuorloPlatform needs of the desktop: a modal open-file chooser, keeping the display and the
// system awake, and wallpaper imaging. The Linux implementations are GTK, D-Bus inhibitors and
// libvips; tests hand the module fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace pandrel::platform {

struct FileFilter {
  std::string label;     // shown as it stands, e.g. "Text Files (*.txt)"
  std::string patterns;  // ";"-separated, e.g. "*.png;*.jpg"
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows the open-file dialog, modal to the active window, with the first filter selected; call on
  // the UI thread. Returns the chosen file's full path, or "" on cancel; throws ChooserError when
  // the dialog fails.
  virtual std::string ChooseFile(const std::vector<FileFilter>& filters) = 0;
};

// A chooser that could not be shown or failed; what() says why, for the application.
class ChooserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // A state, not a counter; never fails (a refused request is ignored).
  virtual void SetKeepAwake(bool on) = 0;
};

// A failure of the imaging library; what() is its error text.
class ImagingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kWallpaperWidth = 240;
inline constexpr uint32_t kWallpaperHeight = 112;

class WallpaperImaging {
 public:
  virtual ~WallpaperImaging() = default;
  // The image file's first frame, decoded by its content, EXIF-oriented, in sRGB, scaled to cover
  // 240 x 112 and centre-cropped: 107,520 bytes of premultiplied RGBA8, rows top to bottom.
  // Throws ImagingError, also when `stop` is requested before the picture is done. Safe to call
  // from any thread.
  virtual std::vector<uint8_t> ConvertToWallpaper(const std::string& path,
                                                  std::stop_token stop) = 0;
};

struct PlatformServices {
  std::shared_ptr<FileChooser> fileChooser;
  std::shared_ptr<KeepAwake> keepAwake;
  std::shared_ptr<WallpaperImaging> wallpaperImaging;
};

}  // namespace pandrel::platform
