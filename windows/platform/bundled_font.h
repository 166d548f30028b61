// Font files shipped in the Fonts folder beside the executable, read by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pandrel::platform {

// The file a font name stands for, relative to the Fonts folder: the name up to any NUL, made
// well-formed UTF-8, with "\" and "/" both separating elements, plus ".fnt1". nullopt when the
// name would lead out of the folder: a ".." element, a leading separator or a ":".
std::optional<std::string> FontFilePath(std::string_view name);

// The font file's bytes as Base64 text, or nullopt when it cannot be read. The file is opened so
// that its path cannot leave the fonts folder, symbolic links included.
std::optional<std::string> ReadBundledFont(const std::string& fontsDirectory,
                                           std::string_view name);

}  // namespace pandrel::platform
