#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::support {

// Standard Base64: RFC 4648 alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::span<const uint8_t> bytes);
// Appends the encoding of `bytes` to `out`: a text encoded in parts is the text encoded whole when
// every part but the last has a multiple of three bytes.
void Base64Append(std::string& out, std::span<const uint8_t> bytes);
constexpr size_t Base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Strict decoding: the length is a multiple of four, every character is of the alphabet and "="
// appears only as one or two final padding characters. Anything else (white space included) gives
// nullopt.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace pandrel::support
