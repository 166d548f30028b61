/*
 * Checks the two directions of the wire format: ParseWire turns the page's JSON-like text into a
 * JSValue, and ScriptValueWriter turns values into JavaScript source. Parsing is tested on
 * numbers, strings, nesting and malformed input, which ends in std::invalid_argument. Writing is
 * tested as the expression Text() returns, with long strings moved out into statements that
 * TakeParts() hands over separately.
 */
#include "host/runtime/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pandrel::host::runtime {
namespace {

using react::JSValue;
using react::JSValueArray;
using react::JSValueObject;

struct ParseCase {
  const char* text;
  JSValue expected;
};

TEST(ParseWire, NumbersAreIntegersOnlyWhenWrittenAsIntegersThatFit) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so that row fails if integers pass
  // through floating point. 9223372036854775808 is one above the int64 maximum and so falls back
  // to Double.
  const ParseCase cases[] = {
      {"0", JSValue{int64_t{0}}},
      {"-0", JSValue{int64_t{0}}},
      {"9007199254740993", JSValue{int64_t{9007199254740993}}},
      {"-9223372036854775808", JSValue{std::numeric_limits<int64_t>::min()}},
      {"9223372036854775808", JSValue{9223372036854775808.0}},
      {"1.0", JSValue{1.0}},
      {"1e3", JSValue{1000.0}},
      {"-2.5E-1", JSValue{-0.25}},
      {"Infinity", JSValue{std::numeric_limits<double>::infinity()}},
      {"-Infinity", JSValue{-std::numeric_limits<double>::infinity()}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWire(c.text), c.expected) << c.text;
  // NaN never equals itself, so it cannot be a row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseWire("NaN").AsDouble()));
}

TEST(ParseWire, ContainersStringsAndEscapes) {
  EXPECT_EQ(ParseWire(R"( [ {"b": [true, null], "a": "x\"\\\/\n\u00e9\ud83d\ude00"}, [] , {} ] )"),
            (JSValue{JSValueArray{JSValueObject{{"a", "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80"},
                                                {"b", JSValueArray{true, nullptr}}},
                                  JSValueArray{}, JSValueObject{}}}));
  // Lone surrogates become U+FFFD.
  EXPECT_EQ(ParseWire(R"("\ud800x\udc00")"), JSValue{"\xef\xbf\xbdx\xef\xbf\xbd"});
}

TEST(ParseWire, RejectsMalformedTextAndDeepNesting) {
  for (const char* bad : {"", "[1,]", "{\"a\" 1}", "tru", "\"open", "[1] 2", "01x", "-", "1.",
                          "\"\x01\"", "\"\\x\"", "{1:2}"})
    EXPECT_THROW(ParseWire(bad), std::invalid_argument) << bad;
  // Brackets are balanced in both texts, which leaves depth as the only reason to refuse the
  // first.
  const std::string deep =
      std::string(kMaxWireDepth + 2, '[') + std::string(kMaxWireDepth + 2, ']');
  EXPECT_THROW(ParseWire(deep), std::invalid_argument);
  const std::string fine = std::string(kMaxWireDepth, '[') + std::string(kMaxWireDepth, ']');
  EXPECT_NO_THROW(ParseWire(fine));
}

TEST(ScriptValueWriter, WritesJavaScriptThatKeepsWhatJsonCannot) {
  ScriptValueWriter writer;
  react::WriteValue(
      writer,
      JSValue{JSValueArray{std::numeric_limits<double>::quiet_NaN(), -0.0,
                           -std::numeric_limits<double>::infinity(), 0.1, int64_t{-42},
                           JSValueObject{{"__proto__", 1}, {"k", "</script>\xe2\x80\xa9\xff"}}}});
  // A plain "__proto__": key in an object literal would set the prototype, so the writer uses a
  // computed key. The lone \xff is not UTF-8 and becomes U+FFFD.
  EXPECT_EQ(writer.Text(), R"([NaN,-0,-Infinity,0.1,-42,{["__proto__"]:1,"k":"\u003c/script>\u2029)"
                           "\xef\xbf\xbd"
                           R"("}])");
  EXPECT_TRUE(writer.IsOneValue());
}

// A string longer than a part goes out as parts of its own, cut between characters, and the
// text takes them back in order; a short one stays in the text.
TEST(ScriptValueWriter, ALongStringIsWrittenAsPartsCutBetweenCharacters) {
  const size_t part = ScriptValueWriter::kPartBytes;
  // The é starts at byte part - 1 and would straddle the first cut, so that cut moves back one
  // byte. Of the remaining part + 2 bytes, the second piece takes é and part - 2 of the '<', and
  // the third takes the last two: joined(3).
  const std::string first = std::string(part - 1, 'a') + "\xc3\xa9" + std::string(part, '<');
  ScriptValueWriter writer;
  writer.WriteArrayBegin();
  writer.WriteString(first);
  writer.WriteString("short");
  writer.WriteString(std::string(part + 1, 'b'));
  writer.WriteArrayEnd();
  EXPECT_EQ(writer.Text(), R"([__pandrelHost.joined(3),"short",__pandrelHost.joined(2)])");
  const std::vector<std::string> parts = writer.TakeParts();
  ASSERT_EQ(parts.size(), 5u);
  std::string literal;
  AppendStringLiteral(literal, std::string(part - 1, 'a'));
  EXPECT_EQ(parts[0], "__pandrelHost.part(" + literal + ");");  // é goes whole to the next part
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(parts[i].starts_with("__pandrelHost.part(\"") && parts[i].ends_with("\");"));
    // The opening __pandrelHost.part(" has 20 characters and the closing "); has 3, hence 20 and
    // 23.
    joined += parts[i].substr(20, parts[i].size() - 23);
  }
  std::string whole;
  AppendStringLiteral(whole, first);
  EXPECT_EQ("\"" + joined + "\"", whole);
  EXPECT_EQ(parts[4], "__pandrelHost.part(\"b\");");
}

TEST(ScriptValueWriter, KnowsWhenItHoldsOneCompleteValue) {
  ScriptValueWriter empty;
  EXPECT_FALSE(empty.IsOneValue());
  ScriptValueWriter open;
  open.WriteArrayBegin();
  EXPECT_FALSE(open.IsOneValue());
  ScriptValueWriter two;
  two.WriteNull();
  two.WriteNull();
  EXPECT_FALSE(two.IsOneValue());
}

}  // namespace
}  // namespace pandrel::host::runtime
