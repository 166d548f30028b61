// Files as QuorloPlatform meets them: the application directory, whole regular files, file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pandrel::platform {

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept;

 private:
  int fd_;
};

// The folder of a path: cut before its last "/", "." when it has none.
std::string DirectoryOf(std::string_view path);

// The running executable's folder, from /proc/self/exe; no trailing separator.
std::string ApplicationDirectory();

// The part of a path after its last "/" (the whole path when it has none).
std::string_view FileName(std::string_view path);

// The whole content of an open regular file; a read error ends it early with what was read.
// nullopt when the descriptor is not a regular file (a FIFO or a device would never end).
std::optional<std::string> ReadAll(int fd);

// Opens the path for reading and reads it whole; nullopt when it cannot be opened or is not a
// regular file.
std::optional<std::string> ReadRegularFile(const std::string& path);

}  // namespace pandrel::platform
