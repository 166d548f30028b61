// The benchmarks' Base64 reference: modp_b64 from stringencoders (Debian's libmodpbase64), a fast
// maintained table-driven codec, writing a string or byte vector as Pandrel's codec does.
#pragma once

#include <modp_b64.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::bench {

inline constexpr char kBase64Reference[] = "modp_b64 (stringencoders)";

inline std::string ReferenceBase64Encode(std::span<const uint8_t> bytes) {
  std::string text(modp_b64_encode_len(bytes.size()), '\0');
  text.resize(
      modp_b64_encode(text.data(), reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return text;
}

inline std::optional<std::vector<uint8_t>> ReferenceBase64Decode(std::string_view text) {
  std::vector<uint8_t> bytes(modp_b64_decode_len(text.size()));
  const size_t size =
      modp_b64_decode(reinterpret_cast<char*>(bytes.data()), text.data(), text.size());
  if (size == static_cast<size_t>(-1)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace pandrel::bench
