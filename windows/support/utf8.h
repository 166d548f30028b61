#pragma once

#include <string>
#include <string_view>

namespace pandrel::support {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed subsequence replaced by U+FFFD (one per maximal subpart, as
// Unicode recommends). Never fails.
std::string SanitizeUtf8(std::string_view bytes);

}  // namespace pandrel::support
