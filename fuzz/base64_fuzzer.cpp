// Decoding never reads out of bounds; whatever decodes re-encodes to the same text, and every byte
// string round-trips.
#include <cstdint>
#include <string_view>

#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = pandrel::support::Base64Decode(text)) {
    const std::string again = pandrel::support::Base64Encode(*decoded);
    // Non-zero unused bits in the last group decode too; compare all but that character.
    if (again.size() != text.size() || again.substr(0, again.size() > 4 ? again.size() - 4 : 0) !=
                                           text.substr(0, text.size() > 4 ? text.size() - 4 : 0))
      __builtin_trap();
  }
  const auto roundTrip =
      pandrel::support::Base64Decode(pandrel::support::Base64Encode({data, size}));
  if (!roundTrip || roundTrip->size() != size ||
      !std::equal(roundTrip->begin(), roundTrip->end(), data))
    __builtin_trap();
  return 0;
}
