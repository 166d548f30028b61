// Reading a call's arguments by position, with the bridge's fixed coercions.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "bridge/react_host.h"

namespace react {

// Coercions of the reader's current item (which is consumed whole, contents included).
std::string ReadStringArgument(IJSValueReader& reader);
bool ReadBooleanArgument(IJSValueReader& reader);
void SkipValue(IJSValueReader& reader);

// "%f", then trailing zeros, then a trailing decimal point removed: 2.5 -> "2.5", 2.0 -> "2".
std::string FormatDoubleArgument(double value);

template <class T>
T ReadArgument(IJSValueReader& reader) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool>,
                "module parameters are strings or booleans");
  if constexpr (std::is_same_v<T, std::string>) {
    return ReadStringArgument(reader);
  } else {
    return ReadBooleanArgument(reader);
  }
}

// Reads the parameters in order from the argument array. A missing parameter and every later one
// take their defaults (false, ""); when all were present, extra items are read whole and dropped.
// If the arguments are not an array, every parameter takes its default and nothing is read.
template <class... Params>
std::tuple<Params...> ReadArguments(IJSValueReader& reader) {
  std::tuple<Params...> params{};
  if (reader.ValueType() != JSValueType::Array) return params;
  bool present = true;
  std::apply(
      [&](auto&... param) {
        ((present = present && reader.GetNextArrayItem(),
          present ? void(param = ReadArgument<std::decay_t<decltype(param)>>(reader)) : void()),
         ...);
      },
      params);
  if (present) {
    while (reader.GetNextArrayItem()) SkipValue(reader);
  }
  return params;
}

}  // namespace react
