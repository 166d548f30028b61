#include "platform/platform_files.h"

namespace pandrel::platform {

std::string DirectoryOf(std::string_view path) {
  const size_t separator = path.find_last_of(kPathSeparators);
  return separator == std::string_view::npos ? std::string(".")
                                             : std::string(path.substr(0, separator));
}

std::string_view FileName(std::string_view path) {
  const size_t separator = path.find_last_of(kPathSeparators);
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace pandrel::platform
