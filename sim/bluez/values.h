// Values both sims pass over D-Bus and their sockets.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pandrel::sim {

// An "ay" of these bytes (floating).
GVariant* Bytes(const std::vector<uint8_t>& bytes);
// The bytes of an "ay".
std::vector<uint8_t> BytesOf(GVariant* value);
// An "as" of these texts (floating).
GVariant* Strings(const std::vector<std::string>& items);
// Whether the other end of a socket has gone (checked without waiting).
bool PeerClosed(int fd);

}  // namespace pandrel::sim
