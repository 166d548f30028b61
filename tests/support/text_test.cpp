/*
 * Checks the functions that make foreign text fit to log or pass on: escaping and cutting with
 * Printable, repairing UTF-8 with SanitizeUtf8, and trimming platform error text with
 * PlatformFailureMessage.
 */
#include <gtest/gtest.h>

#include "support/debug_log.h"
#include "support/failure_message.h"
#include "support/utf8.h"

namespace pandrel::support {
namespace {

// What the page or a peer sends is logged as printable text of bounded size.
TEST(DebugLog, PrintableEscapesWhatCouldForgeALineAndCutsAtACharacter) {
  const struct {
    std::string_view in;
    // Counted in bytes of UTF-8, not characters: two é take four bytes, so a limit of 3 falls
    // inside the second, and the cut moves back to 2. The dots come on top of the limit.
    size_t limit;
    std::string out;
  } cases[] = {
      {"plain", 200, "plain"},
      {"a tab\tstays", 200, "a tab\tstays"},
      {"x\n(pandrel:1): Pandrel-Host-DEBUG: forged", 200,
       "x\\x0A(pandrel:1): Pandrel-Host-DEBUG: forged"},
      {"cr\rlf", 200, "cr\\x0Dlf"},
      {"ls\u2028ps\u2029", 200, "ls\\u2028ps\\u2029"},
      {"evil\u202Etxt.exe \u2066iso\u2069 \u202A", 200,
       "evil\\u202Etxt.exe \\u2066iso\\u2069 \\u202A"},
      {"c1 \u009B31m csi", 200, "c1 \\u009B31m csi"},
      {"kept \u2027\u2030\u00A0\u00E9\U0001F600", 200, "kept \u2027\u2030\u00A0\u00E9\U0001F600"},
      {"\x1B[2Jcleared\x7F", 200, "\\x1B[2Jcleared\\x7F"},
      {"bad \xFF byte", 200, "bad \xEF\xBF\xBD byte"},
      {"abcdef", 3, "abc..."},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9..."},  // not inside the second é
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in, c.limit), c.out) << c.in;
}

TEST(Utf8, IllFormedInputBecomesReplacementCharacters) {
  const std::string_view r = "\xEF\xBF\xBD";
  // A sequence cut short gives one replacement, as E2 82 does, but bytes that cannot begin a valid
  // sequence together give one each: ED A0 80 becomes three. Literals are split after some escapes
  // because a following A or b would be read as another hexadecimal digit.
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
    // Well-formed must mean exactly that sanitizing changes nothing.
    EXPECT_EQ(IsWellFormedUtf8(c.in), c.in == c.out);
  }
}

TEST(FailureMessage, TrailingWhiteSpaceGoes) {
  EXPECT_EQ(PlatformFailureMessage("Device not found.\r\n"), "Device not found.");
  EXPECT_EQ(PlatformFailureMessage("  lead stays \t \n"), "  lead stays");
  // Text of nothing but white space ends up empty.
  EXPECT_EQ(PlatformFailureMessage(" \r\n"), "");
  EXPECT_EQ(PlatformFailureMessage("bad \xFF"), "bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace pandrel::support
