#include "platform/storage.h"

#include "platform/platform_files.h"

namespace pandrel::platform {
namespace {

constexpr std::string_view kStoreName = "Pandrel";

bool IsKeptByte(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string Join(const std::string& folder, std::string_view name) {
  return folder + kPathSeparator + std::string(name);
}

// Makes the store directory when it is missing and says where it is: the user's data folder is
// created if missing, and when that fails the application directory stands in.
std::string PrepareStoreDirectory() {
  std::string store = StoreDirectory();
  if (!NonEmptyVariable("LOCALAPPDATA")) {
    const std::string data = UserDataFolder();
    if (data.empty() || !MakeDirectories(data)) store = Join(ApplicationDirectory(), kStoreName);
  }
  MakeDirectory(store);  // the outcome shows when the entry is opened
  return store;
}

std::string EntryPath(const std::string& store, std::string_view key) {
  return Join(store, FileKey(key) + ".dat");
}

}  // namespace

std::string FileKey(std::string_view key) {
  std::string fileKey(key);
  for (char& c : fileKey)
    if (!IsKeptByte(static_cast<unsigned char>(c))) c = '_';
  return fileKey;
}

std::string StoreDirectory() {
  if (auto local = NonEmptyVariable("LOCALAPPDATA")) return Join(*local, kStoreName);
  std::string base = UserDataFolder();
  if (base.empty()) base = ApplicationDirectory();
  return Join(base, kStoreName);
}

std::optional<std::string> ReadEntry(std::string_view key) {
  const std::string store = StoreDirectory();
  if (auto value = ReadRegularFile(EntryPath(store, key))) return value;
  // The folders are made even by a read, so the store stands where the next write will put it.
  const std::string prepared = PrepareStoreDirectory();
  if (prepared == store) return std::nullopt;
  return ReadRegularFile(EntryPath(prepared, key));
}

bool WriteEntry(std::string_view key, std::string_view value) {
  const std::string store = StoreDirectory();
  if (ReplaceWholeFile(store, EntryPath(store, key), value)) return true;
  const std::string prepared = PrepareStoreDirectory();
  return ReplaceWholeFile(prepared, EntryPath(prepared, key), value);
}

}  // namespace pandrel::platform
