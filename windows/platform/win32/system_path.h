// The form in which this program hands a UTF-8 path to Windows (Windows only; implemented with
// the files in platform_files.cpp).
#pragma once

#include <string>
#include <string_view>

namespace pandrel::platform::win32 {

// The absolute, extended form of a path ("\\?\C:\..." or "\\?\UNC\server\share\..."), which no
// MAX_PATH limit applies to. Only the folder is resolved against the current directory; the last
// element is kept as it is, so that a name such as "CON.dat" names a file, not a device. A path
// already in the extended form, or one whose folder is a device, is given back as it stands.
std::wstring SystemPath(std::string_view path);

}  // namespace pandrel::platform::win32
