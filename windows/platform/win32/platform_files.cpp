// The Win32 side of platform_files.h. Paths go to the system in their extended form (\\?\...), so
// no MAX_PATH limit applies; files are opened with every sharing flag, so a reader never keeps a
// writer from replacing them.
#include "platform/platform_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <utility>
#include <vector>

#include "platform/win32/system_path.h"
#include "support/win32_handle.h"
#include "support/win32_text.h"

namespace pandrel::platform {
namespace {

using support::Handle;
using support::Utf8FromWide;
using support::WideFromUtf8;
using win32::SystemPath;

// Windows 10's FileRenameInfoEx, which mingw-w64 10's headers hide behind a _WIN32_WINNT value that
// no other header expects.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The absolute form of a path as GetFullPathNameW gives it; the path itself when that fails.
std::wstring FullPath(const std::wstring& path) {
  std::vector<wchar_t> full(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) return {full.data(), n};
    full.resize(n);
  }
}

Handle OpenForReading(const std::wstring& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return Handle(
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

std::optional<std::string> ReadAll(HANDLE file) {
  // Anything but a file on a disk (a pipe, a console, a device) could block or never end.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  const uint64_t size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  // One byte more than the file's size, so the usual case ends with one short read.
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) break;
    done += got;
    if (got < want) break;  // a short read of a disk file is its end
  }
  bytes.resize(done);
  return bytes;
}

std::wstring FinalPath(HANDLE handle) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < path.size()) return {path.data(), n};
    path.resize(n);
  }
}

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// A path element that Windows takes as it stands: not a device name (CON, NUL, COM1 ..., with
// any extension), no character Windows refuses or gives a meaning ("<>:\"|?*", controls), no
// trailing dot or space (Windows drops those, so "..." or ".. " would become something else).
bool IsPlainElement(std::string_view element) {
  if (element.empty() || element.back() == '.' || element.back() == ' ') return false;
  for (const char c : element)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos)
      return false;
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices)) return false;
  // COM0-9 and LPT0-9, and the superscript digits ¹²³ that Windows counts as well.
  if (stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(stem).substr(3);
    if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
        digit == "\xC2\xB2" || digit == "\xC2\xB3")
      return false;
  }
  return true;
}

}  // namespace

namespace win32 {

std::wstring SystemPath(std::string_view path) {
  std::wstring wide = WideFromUtf8(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (wide.starts_with(L"\\\\?\\")) return wide;
  // Only the folder is resolved: resolving the whole path would make a device of a last element
  // named like one ("CON.dat" becomes \\.\CON), and the extended form names the file itself.
  const size_t cut = wide.find_last_of(L'\\');
  const size_t nameStart = cut != std::wstring::npos             ? cut + 1
                           : wide.size() >= 2 && wide[1] == L':' ? 2
                                                                 : 0;
  const std::wstring name = wide.substr(nameStart);
  if (name.empty() || name == L"." || name == L"..") {
    wide = FullPath(wide);
  } else {
    wide = FullPath(nameStart == 0 ? L"." : wide.substr(0, nameStart));
    if (!wide.ends_with(L'\\')) wide += L'\\';
    wide += name;
  }
  if (wide.starts_with(L"\\\\.\\")) return wide;  // a device stays one
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

}  // namespace win32

std::string ApplicationDirectory() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) return DirectoryOf(Utf8FromWide({path.data(), n}));
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> NonEmptyVariable(const char* name) {
  const std::wstring wideName = WideFromUtf8(name);
  std::vector<wchar_t> value(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) return Utf8FromWide({value.data(), n});
    value.resize(n);
  }
}

std::string UserDataFolder() { return {}; }

namespace {

// Makes the folder; true when it was made or a folder (not a file) was there.
bool MadeOrFound(const std::wstring& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

}  // namespace

bool MakeDirectories(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  if (MadeOrFound(wide)) return true;
  if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
  const std::string parent = DirectoryOf(path);
  if (parent.size() >= path.size() || parent == "." || !MakeDirectories(parent)) return false;
  return MadeOrFound(wide);
}

void MakeDirectory(const std::string& path) { CreateDirectoryW(SystemPath(path).c_str(), nullptr); }

std::optional<RegularFile> RegularFile::Open(const std::string& path, std::string* why) {
  Handle file = OpenForReading(SystemPath(path));
  if (!file) {
    if (why) *why = "Cannot open the file: " + support::SystemMessage(GetLastError());
    return std::nullopt;
  }
  // Anything but a file on a disk (a pipe, a console, a device) could block or never end.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (why) *why = "It is not a regular file";
    return std::nullopt;
  }
  return RegularFile(file.Release(), uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::optional<size_t> RegularFile::ReadAt(uint64_t offset, std::span<char> into,
                                          std::string* why) const {
  size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(into.size() - done, 1u << 30));
    if (!ReadFile(handle_, into.data() + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      if (why) *why = "Cannot read the file: " + support::SystemMessage(GetLastError());
      return std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::optional<std::string> ReadFileBeneath(const std::string& folder, const std::string& relative) {
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (!IsPlainElement(std::string_view(relative).substr(start, end - start))) return std::nullopt;
    start = end + 1;
  }
  const Handle base = OpenForReading(SystemPath(folder), FILE_FLAG_BACKUP_SEMANTICS);
  const Handle file = OpenForReading(SystemPath(folder + "\\" + relative));
  if (!base || !file) return std::nullopt;
  // Where the file really is, after links and junctions: inside the folder, or refused.
  const std::wstring baseFinal = FinalPath(base.Get());
  const std::wstring fileFinal = FinalPath(file.Get());
  if (baseFinal.empty() || fileFinal.size() <= baseFinal.size() + 1 ||
      fileFinal[baseFinal.size()] != L'\\' ||
      !EqualIgnoringCase(std::wstring_view(fileFinal).substr(0, baseFinal.size()), baseFinal))
    return std::nullopt;
  return ReadAll(file.Get());
}

namespace {

// Moves the open file over `target` with POSIX semantics, so the move succeeds while a reader
// holds the target open (the reader keeps what it opened). False where the system has no such
// rename.
bool MoveOpenFileOver(HANDLE file, const std::wstring& target) {
  // The NT form of "\\?\C:\...", which the rename by handle takes.
  const std::wstring nt = L"\\??\\" + target.substr(4);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  std::copy(nt.begin(), nt.end(), rename->FileName);
  return SetFileInformationByHandle(file, kFileRenameInfoEx, rename,
                                    static_cast<DWORD>(buffer.size())) &&
         FlushFileBuffers(file);
}

constexpr std::wstring_view kPendingPrefix = L".pending-";
// A pending file this old that no writer holds was left by a writer that was killed. The age covers
// the fallback below, which closes the file before moving it.
constexpr ULONGLONG kStalePending = 10ULL * 10'000'000;  // in FILETIME's 100 ns

ULONGLONG Ticks(const FILETIME& time) {
  return ULONGLONG{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

// Removes what writers killed mid-write left behind (they can be large). A live writer holds its
// pending file open without FILE_SHARE_DELETE, so opening one for DELETE fails while it works.
void RemoveStalePendingFiles(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileW((folder + L"\\" + std::wstring(kPendingPrefix) + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  do {
    if (!std::wstring_view(found.cFileName).starts_with(kPendingPrefix)) continue;  // a short name
    const Handle file(CreateFileW((folder + L"\\" + found.cFileName).c_str(),
                                  DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    FILE_DISPOSITION_INFO remove{TRUE};
    // The age read from the open file, so that a writer that started since the listing is spared.
    if (file && GetFileInformationByHandle(file.Get(), &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        Ticks(now) >= Ticks(info.ftLastWriteTime) + kStalePending)
      SetFileInformationByHandle(file.Get(), FileDispositionInfo, &remove, sizeof remove);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

bool ReplaceWholeFile(const std::string& folder, const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::wstring pending;
  Handle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    pending = SystemPath(folder + "\\.pending-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(counter++) + "-" + std::to_string(GetTickCount64()));
    // Shared with no one: no other writer can take it for stale while it is open.
    file = Handle(CreateFileW(pending.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!file) return false;
  RemoveStalePendingFiles(SystemPath(folder));
  bool stored = true;
  while (stored && !bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    stored = WriteFile(file.Get(), bytes.data(), want, &wrote, nullptr) && wrote > 0;
    bytes.remove_prefix(wrote);
  }
  stored = stored && FlushFileBuffers(file.Get());
  if (stored) {
    const std::wstring target = SystemPath(path);
    // The rename by handle needs the file open, MoveFileExW needs it closed.
    stored = MoveOpenFileOver(file.Get(), target) ||
             (CloseHandle(file.Release()) &&
              MoveFileExW(pending.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  file.Reset();
  if (!stored) DeleteFileW(pending.c_str());
  return stored;
}

}  // namespace pandrel::platform
