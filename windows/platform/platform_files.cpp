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

std::optional<std::string> ReadRegularFile(const std::string& path) {
  const std::optional<RegularFile> file = RegularFile::Open(path);
  if (!file) return std::nullopt;
  // One byte more than the file's size, so the usual case ends with one short read.
  std::string bytes(static_cast<size_t>(file->Size()) + 1, '\0');
  size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const std::optional<size_t> n = file->ReadAt(size, std::span(bytes).subspan(size));
    if (!n) break;
    size += *n;
    if (size < bytes.size()) break;  // a short read is the file's end
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace pandrel::platform
