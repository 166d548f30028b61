/*
 * Maps a font name to a relative path, refusing names that would lead out of the folder, and
 * returns the file's bytes as Base64 text.
 */
#include "platform/bundled_font.h"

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
  // Compares whole elements, so "a..b" passes and "a/../b" is refused at its second one. For "a/b"
  // start runs 0, 2, 4 and stops past the size, 3.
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
  auto bytes = ReadFileBeneath(fontsDirectory, *path);
  if (!bytes) return std::nullopt;
  return pandrel::support::Base64Encode(*bytes);
}

}  // namespace pandrel::platform
