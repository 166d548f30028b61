#include "pixel_font.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pandrel {
namespace {

const FcChar8* Fc(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

// Copies through a temporary file and a hard link, so that the destination appears whole or not
// at all, and a file that another start put there meanwhile is kept.
bool CopyWithoutReplacing(const std::string& source, const std::string& folder,
                          const std::string& destination) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(source.c_str(), &contents, &length, nullptr)) return false;
  std::string temporary = folder + "/.fusion_pixel_12px.ttf.XXXXXX";
  const int fd = mkstemp(temporary.data());
  bool written = fd >= 0;
  for (gsize done = 0; written && done < length;) {
    const ssize_t n = write(fd, contents + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<gsize>(n);
  }
  g_free(contents);
  if (fd >= 0) {
    fchmod(fd, 0644);
    written = close(fd) == 0 && written;
  }
  const bool installed = written && link(temporary.c_str(), destination.c_str()) == 0;
  if (fd >= 0) unlink(temporary.c_str());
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

}  // namespace pandrel
