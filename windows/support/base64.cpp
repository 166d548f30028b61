/*
 * Converts between bytes and Base64 text through tables built at compile time. Encoding sizes the
 * output once, turns each three bytes into two lookups of two characters, and leaves one or two
 * last bytes to a separate step. Decoding reads the padding from the end, runs over the unpadded
 * groups, then treats a padded group by itself. Marks of bad characters gather in one word that is
 * checked after the loops, so the loops need no branch for them.
 */
#include "support/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include "support/compiler.h"

namespace pandrel::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits.
constexpr std::array<uint16_t, 4096> MakePairTable() {
  std::array<uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    const auto hi = static_cast<uint8_t>(kAlphabet[i >> 6]);
    const auto lo = static_cast<uint8_t>(kAlphabet[i & 63]);
    // The first character sits in the low byte, so a two-byte copy puts it first in memory: i = 1
    // gives 'A' then 'B', held as 0x4241.
    table[i] = static_cast<uint16_t>(hi | (lo << 8));  // little-endian store order
  }
  return table;
}
constexpr auto kPairs = MakePairTable();
// The tables and the word stores below are laid out for a little-endian processor.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kInvalid = 0xFF000000u;

// Per position, the character's six bits already shifted into place in a 24-bit group; an
// invalid character sets bits above the group.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeDecodeTables() {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (auto& table : tables) table.fill(kInvalid);
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(kAlphabet[v]);
    for (int position = 0; position < 4; ++position) tables[position][c] = v << (18 - 6 * position);
  }
  return tables;
}
constexpr auto kDecode = MakeDecodeTables();

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  Base64Append(out, bytes);
  return out;
}

void Base64Append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Growing may move the buffer, so the write pointer is taken afterwards, and `bytes` must not
  // view `out` itself.
  out.resize(start + Base64Size(n));
  char* o = out.data() + start;
  const uint8_t* p = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t group = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    const uint16_t a = kPairs[group >> 12], b = kPairs[group & 0xFFF];
    std::memcpy(o, &a, 2);
    std::memcpy(o + 2, &b, 2);
  }
  // A lone last byte 0x4D gives the six-bit values 19 and 16, hence "TQ==".
  if (const size_t rest = n - i; rest > 0) {
    const uint32_t group = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    o[0] = kAlphabet[(group >> 18) & 63];
    o[1] = kAlphabet[(group >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return std::vector<uint8_t>{};
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t padding = s[n - 1] == '=' ? (s[n - 2] == '=' ? 2 : 1) : 0;
  std::vector<uint8_t> out(n / 4 * 3 - padding);
  uint8_t* o = out.data();
  uint32_t invalid = 0;
  const size_t fullGroups = n / 4 - (padding ? 1 : 0);
  const auto decodeGroup = [](const uint8_t* c) {
    return kDecode[0][c[0]] | kDecode[1][c[1]] | kDecode[2][c[2]] | kDecode[3][c[3]];
  };
  // Two groups make six bytes, stored as one eight-byte word while the output has room for it.
  size_t g = 0;
  // The eight-byte store runs two bytes past its six, so a further full group must remain: with
  // three groups the nine output bytes hold it, and the next group overwrites the excess.
  for (; g + 3 <= fullGroups; g += 2, s += 8, o += 6) {
    const uint32_t a = decodeGroup(s), b = decodeGroup(s + 4);
    invalid |= a | b;
    // The shift pushes the mark bits of `a` off the top, but those of `b` would spill into `a`'s
    // bytes without the mask.
    const uint64_t word = ByteSwap64((uint64_t{a} << 40) | (uint64_t{b & 0xFFFFFF} << 16));
    std::memcpy(o, &word, 8);
  }
  for (; g < fullGroups; ++g, s += 4, o += 3) {
    const uint32_t group = decodeGroup(s);
    invalid |= group;
    o[0] = static_cast<uint8_t>(group >> 16);
    o[1] = static_cast<uint8_t>(group >> 8);
    o[2] = static_cast<uint8_t>(group);
  }
  if (invalid & kInvalid) return std::nullopt;
  if (padding) {
    // `s` now stands at the padded group. "=" is not in the alphabet, so "====" fails here on its
    // first character.
    uint32_t group = kDecode[0][s[0]] | kDecode[1][s[1]];
    if (padding == 1) group |= kDecode[2][s[2]];
    if (group & kInvalid) return std::nullopt;
    o[0] = static_cast<uint8_t>(group >> 16);
    if (padding == 1) o[1] = static_cast<uint8_t>(group >> 8);
  }
  return out;
}

}  // namespace pandrel::support
