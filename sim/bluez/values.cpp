/*
 * Turns C++ byte and text lists into the GVariant arrays D-Bus carries and back, and tests a
 * socket for a departed peer.
 */
#include "sim/bluez/values.h"

#include <poll.h>

namespace pandrel::sim {

GVariant* Bytes(const std::vector<uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::vector<uint8_t> BytesOf(GVariant* value) {
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return std::vector<uint8_t>(data, data + size);
}

GVariant* Strings(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

bool PeerClosed(int fd) {
  // poll reports POLLHUP even though only POLLRDHUP is asked for, and the zero timeout makes it
  // return at once.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

}  // namespace pandrel::sim
