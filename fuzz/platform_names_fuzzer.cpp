// Settings keys and font names of any bytes: a file key is one plain file name of the key's length,
// and a font name is refused exactly when it would lead out of the Fonts folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bundled_font.h"
#include "platform/storage.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsKept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether a name leads out, worked out element by element as a reader of the rule would.
bool LeadsOut(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  std::string element;
  for (const char c : std::string(name) + "/") {
    if (c == ':') return true;
    if (c == '/' || c == '\\') {
      if (element == "..") return true;
      element.clear();
    } else {
      element += c;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string fileKey = pandrel::platform::FileKey(input);
  Check(fileKey.size() == input.size());
  for (size_t i = 0; i < input.size(); ++i)
    Check(IsKept(input[i]) ? fileKey[i] == input[i] : fileKey[i] == '_');

  const std::string_view name = input.substr(0, input.find('\0'));
  const auto path = pandrel::platform::FontFilePath(input);
  Check(path.has_value() == !LeadsOut(name));
  if (path) {
    Check(path->ends_with(".fnt1") && !path->starts_with('/'));
    Check(path->find('\\') == std::string::npos && path->find(':') == std::string::npos &&
          path->find('\0') == std::string::npos);
    Check(path->find("/../") == std::string::npos && !path->starts_with("../") &&
          *path != "...fnt1");
  }
  return 0;
}
