// The POSIX side of platform_files.h (Linux: /proc/self/exe and openat2).
#include "platform/platform_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "support/fd.h"

namespace pandrel::platform {
namespace {

using support::Fd;

// The whole content of an open regular file; nullopt when it is not one (a FIFO or a device would
// never end).
std::optional<std::string> ReadAll(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // One byte more than the file's size, so the usual case ends with one short read.
  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool shortRead = static_cast<size_t>(n) < bytes.size() - size;
    size += static_cast<size_t>(n);
    if (shortRead) break;  // a short read of a regular file is its end
  }
  bytes.resize(size);
  return bytes;
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string ApplicationDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return ".";
    if (static_cast<size_t>(n) < buffer.size())
      return DirectoryOf({buffer.data(), static_cast<size_t>(n)});
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return value;
}

std::string UserDataFolder() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto data = NonEmptyVariable("XDG_DATA_HOME"); data && data->front() == '/') return *data;
  if (auto home = NonEmptyVariable("HOME")) return *home + "/.local/share";
  return {};
}

bool MakeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!MakeDirectories(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

void MakeDirectory(const std::string& path) { ::mkdir(path.c_str(), 0700); }

std::optional<RegularFile> RegularFile::Open(const std::string& path, std::string* why) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (reading a regular file ignores it).
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  const bool opened = fd && ::fstat(fd.Get(), &status) == 0;
  if (opened && S_ISREG(status.st_mode))
    return RegularFile(fd.Release(), static_cast<uint64_t>(status.st_size));
  if (why) *why = opened ? "It is not a regular file" : "Cannot open the file: " + ErrnoText(errno);
  return std::nullopt;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (handle_ >= 0) ::close(handle_);
}

std::optional<size_t> RegularFile::ReadAt(uint64_t offset, std::span<char> into,
                                          std::string* why) const {
  size_t done = 0;
  while (done < into.size()) {
    const ssize_t n =
        ::pread(handle_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why) *why = "Cannot read the file: " + ErrnoText(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::optional<std::string> ReadFileBeneath(const std::string& folder, const std::string& relative) {
  const Fd base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return std::nullopt;
  // The kernel resolves the path beneath the folder: "..", absolute paths and symbolic links that
  // would leave it fail instead of being followed.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const Fd fd(
      static_cast<int>(::syscall(SYS_openat2, base.Get(), relative.c_str(), &how, sizeof how)));
  if (!fd) return std::nullopt;
  return ReadAll(fd.Get());
}

namespace {

constexpr std::string_view kPendingPrefix = ".pending-";
// A pending file this old and not locked was left by a writer that was killed.
constexpr time_t kStalePendingSeconds = 10;

// A new, uniquely named file in the folder; its name never ends in ".dat", so it is never taken
// for an entry. Locked while it is written, so that no other writer takes it for stale.
Fd CreatePendingFile(const std::string& folder, std::string& path) {
  path = folder + "/" + std::string(kPendingPrefix) + "XXXXXX";
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd) ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  return fd;
}

// Removes what writers killed mid-write left behind (they can be large). The age covers a writer
// between creating its file and locking it.
void RemoveStalePendingFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).substr(0, kPendingPrefix.size()) != kPendingPrefix)
      continue;
    const Fd fd(::openat(::dirfd(dir), entry->d_name,
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (fd && ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
        now - info.st_mtime >= kStalePendingSeconds && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

bool ReplaceWholeFile(const std::string& folder, const std::string& path, std::string_view bytes) {
  std::string pending;
  Fd fd = CreatePendingFile(folder, pending);
  if (!fd) return false;
  RemoveStalePendingFiles(folder);
  const bool stored = WriteWhole(fd.Get(), bytes) && ::fsync(fd.Get()) == 0 &&
                      ::close(fd.Release()) == 0 && ::rename(pending.c_str(), path.c_str()) == 0;
  if (!stored) ::unlink(pending.c_str());
  return stored;
}

}  // namespace pandrel::platform
