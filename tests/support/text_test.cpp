#include <gtest/gtest.h>

#include "support/failure_message.h"
#include "support/utf8.h"

namespace pandrel::support {
namespace {

TEST(Utf8, IllFormedInputBecomesReplacementCharacters) {
  const std::string_view r = "\xEF\xBF\xBD";
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       std::string("a") + std::string(r) + "b"},
      {"\xC0\xAF", std::string(r) + std::string(r)},                       // overlong
      {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},  // surrogate
      {"\xF4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
      {"\xE2\x82", std::string(r)},  // truncated: one maximal subpart
      {"\xF0\x9F\x98", std::string(r)},
      {"\xE2\x82"
       "A",
       std::string(r) + "A"},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsWellFormedUtf8(c.in), c.in == c.out);
  }
}

TEST(FailureMessage, TrailingWhiteSpaceGoes) {
  EXPECT_EQ(PlatformFailureMessage("Device not found.\r\n"), "Device not found.");
  EXPECT_EQ(PlatformFailureMessage("  lead stays \t \n"), "  lead stays");
  EXPECT_EQ(PlatformFailureMessage(" \r\n"), "");
  EXPECT_EQ(PlatformFailureMessage("bad \xFF"), "bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace pandrel::support
