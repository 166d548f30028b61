#include "platform/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/platform_files.h"

namespace pandrel::platform {
namespace {

constexpr std::string_view kStoreName = "/Pandrel";

bool IsKeptByte(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

const char* NonEmptyVariable(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The XDG data folder, or "" when the environment names none.
std::string XdgDataHome() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (const char* data = NonEmptyVariable("XDG_DATA_HOME"); data && data[0] == '/') return data;
  if (const char* home = NonEmptyVariable("HOME")) return std::string(home) + "/.local/share";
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

// Makes the store directory when it is missing and says where it is: the XDG data folder is
// created if missing, and when that fails the application directory stands in.
std::string PrepareStoreDirectory() {
  std::string store = StoreDirectory();
  if (!NonEmptyVariable("LOCALAPPDATA")) {
    const std::string data = XdgDataHome();
    if (data.empty() || !MakeDirectories(data))
      store = ApplicationDirectory() + std::string(kStoreName);
  }
  ::mkdir(store.c_str(), 0700);  // the outcome shows when the entry is opened
  return store;
}

std::string EntryPath(const std::string& store, std::string_view key) {
  return store + "/" + FileKey(key) + ".dat";
}

bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr std::string_view kPendingPrefix = ".pending-";
// A pending file this old and not locked was left by a writer that was killed.
constexpr time_t kStalePendingSeconds = 10;

// A new, uniquely named file in the store directory; its name never ends in ".dat", so it is never
// taken for an entry. Locked while it is written, so that no other writer takes it for stale.
UniqueFd CreatePendingFile(const std::string& store, std::string& path) {
  path = store + "/" + std::string(kPendingPrefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd) ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  return fd;
}

// Removes what writers killed mid-write left behind (they can be large). The age covers a writer
// between creating its file and locking it.
void RemoveStalePendingFiles(const std::string& store) {
  DIR* folder = ::opendir(store.c_str());
  if (!folder) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    if (std::string_view(entry->d_name).substr(0, kPendingPrefix.size()) != kPendingPrefix)
      continue;
    const UniqueFd fd(::openat(::dirfd(folder), entry->d_name,
                               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (fd && ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
        now - info.st_mtime >= kStalePendingSeconds && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace

std::string FileKey(std::string_view key) {
  std::string fileKey(key);
  for (char& c : fileKey)
    if (!IsKeptByte(static_cast<unsigned char>(c))) c = '_';
  return fileKey;
}

std::string StoreDirectory() {
  if (const char* local = NonEmptyVariable("LOCALAPPDATA")) return local + std::string(kStoreName);
  std::string base = XdgDataHome();
  if (base.empty()) base = ApplicationDirectory();
  return base + std::string(kStoreName);
}

std::optional<std::string> ReadEntry(std::string_view key) {
  std::string store = StoreDirectory();
  UniqueFd fd(::open(EntryPath(store, key).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
    // The folders are made even by a read, so the store stands where the next write will put it.
    const std::string prepared = PrepareStoreDirectory();
    if (prepared != store) {
      store = prepared;
      fd = UniqueFd(
          ::open(EntryPath(store, key).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    }
  }
  if (!fd) return std::nullopt;
  return ReadAll(fd.Get());
}

bool WriteEntry(std::string_view key, std::string_view value) {
  std::string store = StoreDirectory();
  std::string pending;
  UniqueFd fd = CreatePendingFile(store, pending);
  if (!fd) {
    store = PrepareStoreDirectory();
    fd = CreatePendingFile(store, pending);
  }
  if (!fd) return false;
  RemoveStalePendingFiles(store);
  const bool stored = WriteWhole(fd.Get(), value) && ::fsync(fd.Get()) == 0 &&
                      ::close(fd.Release()) == 0 &&
                      ::rename(pending.c_str(), EntryPath(store, key).c_str()) == 0;
  if (!stored) ::unlink(pending.c_str());
  return stored;
}

}  // namespace pandrel::platform
