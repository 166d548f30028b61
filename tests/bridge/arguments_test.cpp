/*
 * Pins down how the items of a JSValue argument array become typed C++ parameters. The two table
 * tests push one value at a time through ReadOne and compare the coerced string or bool. The
 * ArgumentReading tests read zero or more parameters at once and then check the values or where
 * the reader stands, because parameters share one cursor and an item left half read would shift
 * all later reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/arguments.h"
#include "bridge/js_value.h"

namespace react {
namespace {

// Reads one parameter of type T from an argument array holding `item`.
template <class T>
T ReadOne(const JSValue& item) {
  JSValue args{JSValueArray{item}};
  JSValueTreeReader reader(args);
  return std::get<0>(ReadArguments<T>(reader));
}

// Builds {"a": [1, {"b": []}]}. Object and array alternate four levels deep and the innermost is
// empty, so skipping it correctly means tracking both kinds of container.
JSValue Nested() {
  return JSValue{JSValueObject{{"a", JSValueArray{1, JSValueObject{{"b", JSValueArray{}}}}}}};
}

// The doubles are expected in fixed notation, rounded to six decimals with trailing zeros dropped:
// 2.0 gives "2", 1.25e-6 gives "0.000001" and 0.0000001 gives "0". Null, objects and arrays give
// an empty string instead of an error.
TEST(StringCoercion, FollowsTheTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    JSValue item;
    std::string expected;
  } cases[] = {
      {"text", "text"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {int64_t{3}, "3"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {2.5, "2.5"},
      {2.0, "2"},
      {0.0000001, "0"},
      {1.25e-6, "0.000001"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {nullptr, ""},
      {JSValueObject{{"x", 1}}, ""},
      {JSValueArray{1, 2}, ""},
      {Nested(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadOne<std::string>(c.item), c.expected);
  }
}

// Numbers are false only when they equal zero, so -0.0 is false while NaN is true, unlike in
// JavaScript. Strings are judged by emptiness alone, which makes "false" and "0" true. Containers
// are false whatever they hold, even [true].
TEST(BooleanCoercion, FollowsTheTable) {
  const struct {
    JSValue item;
    bool expected;
  } cases[] = {
      {true, true},
      {false, false},
      {int64_t{0}, false},
      {int64_t{-1}, true},
      {0.0, false},
      {-0.0, false},
      {0.1, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"", false},
      {"false", true},
      {"0", true},
      {nullptr, false},
      {JSValueObject{}, false},
      {JSValueArray{true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadOne<bool>(c.item), c.expected);
  }
}

// Counts how the reader is driven, to show that extra items are read whole.
class CountingReader final : public IJSValueReader {
 public:
  explicit CountingReader(const JSValue& v) : inner_(v) {}
  JSValueType ValueType() override { return inner_.ValueType(); }
  bool GetNextArrayItem() override {
    ++steps;
    return inner_.GetNextArrayItem();
  }
  bool GetNextObjectProperty(std::string& n) override {
    ++steps;
    return inner_.GetNextObjectProperty(n);
  }
  std::string GetString() override { return inner_.GetString(); }
  bool GetBoolean() override { return inner_.GetBoolean(); }
  int64_t GetInt64() override { return inner_.GetInt64(); }
  double GetDouble() override { return inner_.GetDouble(); }
  // Counts array and object advances together, including calls that return false. ValueType and
  // the value getters leave it alone.
  int steps = 0;

 private:
  JSValueTreeReader inner_;
};

TEST(ArgumentReading, MissingParametersTakeDefaults) {
  JSValue args{JSValueArray{"key"}};
  JSValueTreeReader reader(args);
  auto [key, value] = ReadArguments<std::string, std::string>(reader);
  EXPECT_EQ(key, "key");
  EXPECT_EQ(value, "");

  JSValue none{JSValueArray{}};
  JSValueTreeReader empty(none);
  auto [data, flag] = ReadArguments<std::string, bool>(empty);
  EXPECT_EQ(data, "");
  EXPECT_FALSE(flag);
}

TEST(ArgumentReading, NonArrayArgumentsReadNothing) {
  for (const JSValue& args :
       {JSValue{}, JSValue{"x"}, JSValue{true}, JSValue{JSValueObject{{"0", "x"}}}}) {
    CountingReader reader(args);
    auto [text, flag] = ReadArguments<std::string, bool>(reader);
    EXPECT_EQ(text, "");
    EXPECT_FALSE(flag);
    // Zero steps means the shape was judged without advancing. The object keyed "0" is not treated
    // as an array with an item at index 0.
    EXPECT_EQ(reader.steps, 0);
  }
}

TEST(ArgumentReading, ExtraItemsAreReadWholeAndDropped) {
  JSValue args{JSValueArray{"data", true, Nested(), JSValueArray{JSValueArray{JSValueArray{}}}, 7}};
  CountingReader reader(args);
  auto [data, withResponse] = ReadArguments<std::string, bool>(reader);
  EXPECT_EQ(data, "data");
  EXPECT_TRUE(withResponse);
  // Back on the argument array, at its end: nothing is left half read.
  EXPECT_EQ(reader.ValueType(), JSValueType::Array);
  EXPECT_FALSE(reader.GetNextArrayItem());

  // With no parameters both items are extra, so the read must still run to the end of the array.
  JSValue noParams{JSValueArray{Nested(), "x"}};
  JSValueTreeReader r2(noParams);
  ReadArguments<>(r2);
  EXPECT_FALSE(r2.GetNextArrayItem());
}

// The object coerces to "" for the first parameter. If its contents were not consumed, the second
// parameter would not find "second".
TEST(ArgumentReading, ContainerParameterIsSkippedWholeBeforeTheNext) {
  JSValue args{JSValueArray{Nested(), "second"}};
  JSValueTreeReader reader(args);
  auto [first, second] = ReadArguments<std::string, std::string>(reader);
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "second");
}

TEST(ArgumentReading, DeepNestingAndHugeStrings) {
  JSValue deep{int64_t{1}};
  // Each pass wraps the previous value, leaving the integer 1 beneath 2000 arrays. That value
  // lands in the bool parameter, so it must be skipped whole and read as false.
  for (int i = 0; i < 2000; ++i) deep = JSValue{JSValueArray{std::move(deep)}};
  const std::string huge(8 << 20, 'x');
  JSValue args{JSValueArray{huge, std::move(deep)}};
  JSValueTreeReader reader(args);
  auto [text, flag] = ReadArguments<std::string, bool>(reader);
  EXPECT_EQ(text.size(), huge.size());
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace react
