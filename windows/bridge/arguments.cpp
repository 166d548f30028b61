/*
 * Coerces the reader's current value to the string or boolean that a parameter wants, whatever its
 * kind. Both readers branch on ValueType; null, objects and arrays pass through SkipValue and give
 * the default. Doubles become text through FormatDoubleArgument.
 */
#include "bridge/arguments.h"

#include <charconv>

namespace react {

void SkipValue(IJSValueReader& reader) {
  std::string name;
  switch (reader.ValueType()) {
    case JSValueType::Object:
      while (reader.GetNextObjectProperty(name)) SkipValue(reader);
      break;
    case JSValueType::Array:
      while (reader.GetNextArrayItem()) SkipValue(reader);
      break;
    default:
      break;
  }
}

std::string FormatDoubleArgument(double value) {
  // As "%f" in the C locale, whatever locale the UI toolkit has set.
  char buffer[400];
  // The longest finite double takes 317 characters (sign, 309 digits, point, 6 decimals), so the
  // buffer always suffices.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  std::string text(buffer, result.ptr);
  // Infinity and NaN have no point and stay whole; 100.0 goes from "100.000000" through "100." to
  // "100".
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string ReadStringArgument(IJSValueReader& reader) {
  switch (reader.ValueType()) {
    case JSValueType::String:
      return reader.GetString();
    case JSValueType::Boolean:
      return reader.GetBoolean() ? "true" : "false";
    case JSValueType::Int64:
      return std::to_string(reader.GetInt64());
    case JSValueType::Double:
      return FormatDoubleArgument(reader.GetDouble());
    default:
      // Left unread, an array would be entered by JSValueTreeReader's next GetNextArrayItem,
      // giving its items to later parameters.
      SkipValue(reader);
      return {};
  }
}

bool ReadBooleanArgument(IJSValueReader& reader) {
  switch (reader.ValueType()) {
    case JSValueType::Boolean:
      return reader.GetBoolean();
    case JSValueType::Int64:
      return reader.GetInt64() != 0;
    case JSValueType::Double:
      return reader.GetDouble() != 0.0;  // NaN gives true
    case JSValueType::String:
      // Only the length counts: "false" and "0" give true.
      return !reader.GetString().empty();
    default:
      SkipValue(reader);
      return false;
  }
}

}  // namespace react
