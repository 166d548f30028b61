// Text between this program's UTF-8 and Windows' UTF-16 (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace pandrel::support {

// Ill-formed input becomes U+FFFD, in either direction.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The system's text for an error code (GetLastError), without its final full stop.
std::string SystemMessage(unsigned long error);

}  // namespace pandrel::support
