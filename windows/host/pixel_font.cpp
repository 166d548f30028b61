#include "host/pixel_font.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pandrel::host {
namespace {

const FcChar8* Fc(const std::string& text) {
  return reinterpret_cast<const FcChar8*>(text.c_str());
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies through a temporary file and a hard link, so that the destination appears whole or not
// at all, and a file that another start put there meanwhile is kept. The data is on disk before
// the link: a copy cut short by a crash would otherwise stay in place for good, as it is never
// replaced.
bool CopyWithoutReplacing(const std::string& source, const std::string& folder,
                          const std::string& destination) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temporary = folder + "/.fusion_pixel_12px.ttf.XXXXXX";
  const int out = mkostemp(temporary.data(), O_CLOEXEC);
  bool written = out >= 0;
  static constexpr size_t kChunk = 1 << 16;
  std::vector<char> buffer(written ? kChunk : 0);
  while (written) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = n == 0;
      break;
    }
    written = WriteAll(out, buffer.data(), static_cast<size_t>(n));
  }
  close(in);
  if (out >= 0) {
    written = written && fchmod(out, 0644) == 0 && fdatasync(out) == 0;
    written = close(out) == 0 && written;
  }
  const bool installed = written && link(temporary.c_str(), destination.c_str()) == 0;
  if (out >= 0) unlink(temporary.c_str());
  return installed;
}

}  // namespace

std::string UserFontsFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') return std::string(dataHome) + "/fonts";
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.local/share/fonts";
  return {};
}

void InstallPixelFont(const std::string& appDir) {
  const std::string source = appDir + "/Fonts/" + kPixelFontFile;
  struct stat status;
  if (lstat(source.c_str(), &status) != 0) return;

  const std::string folder = UserFontsFolder();
  if (!folder.empty()) {
    g_mkdir_with_parents(folder.c_str(), 0755);
    const std::string installed = folder + "/" + kPixelFontFile;
    if (lstat(installed.c_str(), &status) != 0 && errno == ENOENT &&
        CopyWithoutReplacing(source, folder, installed)) {
      // Other programs see the new file through the folder's cache.
      FcConfig* config = FcConfigReference(nullptr);
      if (FcCache* cache = FcDirCacheRescan(Fc(folder), config)) FcDirCacheUnload(cache);
      FcConfigDestroy(config);
    }
    FcConfigAppFontAddFile(nullptr, Fc(installed));
  }
  FcConfigAppFontAddFile(nullptr, Fc(source));
}

}  // namespace pandrel::host
