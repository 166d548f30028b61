#pragma once

#include <string>
#include <string_view>

namespace pandrel::support {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed subsequence replaced by U+FFFD (one per maximal subpart, as
// Unicode recommends). Never fails.
std::string SanitizeUtf8(std::string_view bytes);

// The longest start of well-formed UTF-8 `text` of at most `limit` bytes that ends between two
// characters.
std::string_view CutAtCharacter(std::string_view text, size_t limit) noexcept;

}  // namespace pandrel::support
