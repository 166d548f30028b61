#include "platform/bundled_font.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform_files.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace pandrel::platform {

std::optional<std::string> FontFilePath(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  std::string path = pandrel::support::SanitizeUtf8(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with('/') || path.find(':') != std::string::npos) return std::nullopt;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (std::string_view(path).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return path + ".fnt1";
}

std::optional<std::string> ReadBundledFont(const std::string& fontsDirectory,
                                           std::string_view name) {
  const auto path = FontFilePath(name);
  if (!path) return std::nullopt;
  const UniqueFd fonts(::open(fontsDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fonts) return std::nullopt;
  // The kernel resolves the path beneath the fonts folder: "..", absolute paths and symbolic links
  // that would leave it fail instead of being followed.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, fonts.Get(), path->c_str(), &how, sizeof how)));
  if (!fd) return std::nullopt;
  auto bytes = ReadAll(fd.Get());
  if (!bytes) return std::nullopt;
  return pandrel::support::Base64Encode(*bytes);
}

}  // namespace pandrel::platform
