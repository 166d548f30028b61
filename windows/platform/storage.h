// The settings store: one file per key, holding exactly the value's bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pandrel::platform {

// The key's UTF-8 bytes with every byte other than an ASCII letter, digit, "_" or "-" made "_": as
// long as the key, plain ASCII, never a path of more than one element.
std::string FileKey(std::string_view key);

// Where the store lives: "Pandrel" under LOCALAPPDATA when it is set and not empty, else under the
// XDG data folder ($XDG_DATA_HOME, else $HOME/.local/share), else under the application directory.
// Computed from the environment only; the folders are made when an entry needs them.
std::string StoreDirectory();

// The stored value, or nullopt when nothing can be read for the key.
std::optional<std::string> ReadEntry(std::string_view key);

// Replaces the key's entry as a whole: the value goes to a new file in the store directory, is
// flushed to disk and then renamed over the entry, so a reader or a crash sees the old value or the
// new one, never a part. False when nothing was stored (the old entry, if any, stays).
bool WriteEntry(std::string_view key, std::string_view value);

}  // namespace pandrel::platform
