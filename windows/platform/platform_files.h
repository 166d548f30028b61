// Files as QuorloPlatform meets them, the one place where the operating systems differ: the
// application directory, the environment, folders, whole files read and replaced. Paths are UTF-8
// text; posix/ and win32/ implement what is not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pandrel::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The folder of a path: cut before its last separator, "." when it has none.
std::string DirectoryOf(std::string_view path);

// The part of a path after its last separator (the whole path when it has none).
std::string_view FileName(std::string_view path);

// The running executable's folder with no trailing separator; "." when it cannot be found.
std::string ApplicationDirectory();

// An environment variable's value as UTF-8; nullopt when it is unset or empty.
std::optional<std::string> NonEmptyVariable(const char* name);

// Where the user's data goes when no LOCALAPPDATA says otherwise: the XDG data folder on Linux
// ($XDG_DATA_HOME when absolute, else $HOME/.local/share); "" when there is none (always on
// Windows, whose store falls back to the application directory).
std::string UserDataFolder();

// Makes the folder and its missing parents; true when it is there afterwards.
bool MakeDirectories(const std::string& path);

// Makes the last level of the path when it is missing; the outcome shows when it is used.
void MakeDirectory(const std::string& path);

// A regular file open for reading; every reader of a path a person picked (a chooser's answer, a
// command line) opens it through Open. Opening never waits (a FIFO opens without a writer) and
// never blocks a writer that replaces the file; anything but a regular file (a pipe, a folder, a
// device, which could block or never end) is refused.
class RegularFile {
 public:
  // Nothing when the path cannot be opened or is not a regular file; `why` then says so in words a
  // person can read ("Cannot open the file: ...", "It is not a regular file").
  static std::optional<RegularFile> Open(const std::string& path, std::string* why = nullptr);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  uint64_t Size() const { return size_; }  // when it was opened
  // Up to into.size() bytes from `offset`, fewer only at the file's end; nothing on a read error,
  // with `why` as for Open.
  std::optional<size_t> ReadAt(uint64_t offset, std::span<char> into,
                               std::string* why = nullptr) const;
#ifndef _WIN32
  int Descriptor() const { return handle_; }
#endif

 private:
#ifdef _WIN32
  using NativeHandle = void*;
#else
  using NativeHandle = int;
#endif
  RegularFile(NativeHandle handle, uint64_t size) : handle_(handle), size_(size) {}
  NativeHandle handle_;
  uint64_t size_;
};

// The file at `path` read whole, opened as RegularFile::Open does; nullopt when it cannot be
// opened or is not a regular file. A read error ends it early with what was read.
std::optional<std::string> ReadRegularFile(const std::string& path);

// The file at `relative` (elements separated by "/") below `folder`, read whole; nullopt when it
// cannot be read or when the path would resolve outside the folder (links included).
std::optional<std::string> ReadFileBeneath(const std::string& folder, const std::string& relative);

// Replaces `path` as a whole: the bytes go to a new file in `folder` (named ".pending-...", never
// taken for an entry), which is flushed to disk and then moved over `path`, so a reader or a crash
// sees the old content or the new, never a part. False when nothing was stored (the old file, if
// any, stays).
bool ReplaceWholeFile(const std::string& folder, const std::string& path, std::string_view bytes);

}  // namespace pandrel::platform
