/*
 * Checks the Base64 encoder and its strict decoder against known vectors, by round trips, and with
 * malformed text that must be refused. Encoding piece by piece with Base64Append is compared with
 * encoding in one call.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/base64.h"

namespace pandrel::support {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  // One to six letters cover the three possible endings: two padding signs, one, or none.
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    // Decoding gives an optional, so a refusal also fails this comparison.
    EXPECT_EQ(Base64Decode(encoded), Bytes(plain));
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  for (size_t length = 0; length < 300; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << length;
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

// A file encoded as it is read, in parts of a multiple of three bytes, gives the text of the whole.
TEST(Base64, EncodedInPartsIsTheWholeText) {
  std::vector<uint8_t> data(1000);
  std::mt19937 random(3);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  // 1000 is one more than a multiple of three, so the last part is never whole and alone takes the
  // padding. A part size that is no multiple of three would put padding in the middle of the text.
  for (const size_t part : {3u, 300u, 999u}) {
    std::string text;
    for (size_t at = 0; at < data.size(); at += part)
      Base64Append(text, std::span(data).subspan(at, std::min(part, data.size() - at)));
    EXPECT_EQ(text, Base64Encode(data)) << part;
    // 1000 bytes make 334 groups of up to three, hence 1336 characters.
    EXPECT_EQ(text.size(), Base64Size(data.size()));
  }
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  // Missing, excess or misplaced padding, white space, the URL alphabet's - and _, and bytes
  // outside ASCII. The entries with zero bytes pass their length, since a view made from the
  // literal alone would end at the first zero. Many have a length divisible by four, so a length
  // check alone would let them through.
  const std::string_view bad[] = {"Zg",
                                  "Zg=",
                                  "Zm9",
                                  "Z===",
                                  "====",
                                  "=Zg=",
                                  "Zg==Zg==",
                                  "Zm9v YmFy",
                                  "Zm9v\nYmFy",
                                  "Zm-v",
                                  "Zm_v",
                                  "Zm9v!",
                                  std::string_view("Zm9v\0\0\0\0", 8),
                                  std::string_view("Zm\0v", 4),
                                  "\xC3\xA9\xC3\xA9",
                                  "Zg=a"};
  for (std::string_view text : bad) {
    EXPECT_FALSE(Base64Decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pandrel::support
