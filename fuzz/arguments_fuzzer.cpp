// Builds an arbitrary argument value from the input and reads it with every parameter shape.
#include <cstdint>
#include <cstring>
#include <string>

#include "bridge/arguments.h"
#include "bridge/js_value.h"

namespace {

// Consumes the fuzz input from the front. Once it runs out, Byte gives 0, Text an empty string and
// Raw a zero value, so callers never check for the end.
struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text() {
    // std::min takes size by reference, so it sees the value after Byte() has used up the length
    // byte. With 5, 'a', 'b' left, n is min(5, 2) = 2.
    const size_t n = std::min<size_t>(Byte(), size);
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
  }
  template <class T>
  T Raw() {
    T value{};
    // A short tail fills only the first bytes of value; the rest stay zero.
    const size_t n = std::min<size_t>(sizeof value, size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

// Recursion ends because exhausted input picks case 0, a null value, and because containers at
// depth 64 stay empty without reading a count.
react::JSValue Build(Input& in, int depth) {
  using namespace react;
  switch (in.Byte() % 7) {
    case 1: {
      JSValueObject object;
      const int n = depth < 64 ? in.Byte() % 8 : 0;
      for (int i = 0; i < n; ++i) {
        std::string key = in.Text();
        // A repeated key keeps its last value.
        object.insert_or_assign(std::move(key), Build(in, depth + 1));
      }
      return JSValue{std::move(object)};
    }
    case 2: {
      JSValueArray array;
      const int n = depth < 64 ? in.Byte() % 8 : 0;
      for (int i = 0; i < n; ++i) array.push_back(Build(in, depth + 1));
      return JSValue{std::move(array)};
    }
    case 3:
      return JSValue{in.Text()};
    case 4:
      return JSValue{in.Byte() % 2 == 1};
    case 5:
      return JSValue{in.Raw<int64_t>()};
    case 6:
      return JSValue{in.Raw<double>()};
    default:
      return JSValue{};
  }
}

template <class... P>
void ReadAs(const react::JSValue& args) {
  react::JSValueTreeReader reader(args);
  (void)react::ReadArguments<P...>(reader);
  // The reader is left on the argument value, fully read.
  if (reader.GetNextArrayItem()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const react::JSValue args = Build(in, 0);
  ReadAs<>(args);
  ReadAs<bool>(args);
  ReadAs<std::string>(args);
  ReadAs<std::string, std::string>(args);
  ReadAs<std::string, bool>(args);
  // A fresh reader, since the ones in ReadAs are already used up.
  react::JSValueTreeReader reader(args);
  const react::JSValue copy = react::ReadValue(reader);
  react::JSValueTreeWriter writer;
  react::WriteValue(writer, copy);
  return 0;
}
