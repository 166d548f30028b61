// What C++20 has no standard spelling for, in the spelling of each compiler that builds this
// project (GCC and Clang, MSVC): the one place for such constructs (tests/format/ checks that no
// other file has them).
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <stdlib.h>

// MSVC checks no printf-like formats of functions of ours.
#define PANDREL_PRINTF_FORMAT(format_index, first_argument)
#else
// The function's arguments from `first_argument` are checked against its printf-like format
// (positions counted from 1).
#define PANDREL_PRINTF_FORMAT(format_index, first_argument) \
  [[gnu::format(printf, format_index, first_argument)]]
#endif

namespace pandrel::support {

// The word's bytes in the opposite order (C++23's std::byteswap), one instruction wherever the
// processor has it.
inline uint64_t ByteSwap64(uint64_t word) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  return _byteswap_uint64(word);
#else
  return __builtin_bswap64(word);
#endif
}

}  // namespace pandrel::support
