// The host's wire format. Calls come from the prelude as JSON, with the number rule of the argument
// reader and the tokens NaN, Infinity and -Infinity that JSON lacks. Settlements and events go back
// as JavaScript expressions, so NaN, the infinities and -0 need no encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/js_value.h"
#include "bridge/react_host.h"

namespace pandrel::host::runtime {

// A number written without fraction or exponent that fits in 64 bits is Int64; every other number
// is Double. Strings come out as well-formed UTF-8 (lone surrogates become U+FFFD). Throws
// std::invalid_argument on malformed text or nesting deeper than kMaxWireDepth.
inline constexpr int kMaxWireDepth = 512;
react::JSValue ParseWire(std::string_view text);

// Writes one value as a JavaScript expression into Text().
class ScriptValueWriter final : public react::IJSValueWriter {
 public:
  void WriteNull() override;
  void WriteBoolean(bool value) override;
  void WriteInt64(int64_t value) override;
  void WriteDouble(double value) override;
  void WriteString(std::string_view value) override;
  void WriteObjectBegin() override;
  void WritePropertyName(std::string_view name) override;
  void WriteObjectEnd() override;
  void WriteArrayBegin() override;
  void WriteArrayEnd() override;

  // A string longer than this (a file's Base64) is not written into the text but as parts of at
  // most this size, each a script of its own for the page (`__pandrelHost.part(...)`), and the
  // text takes them back (`__pandrelHost.joined(n)`): the UI thread hands the page one part at a
  // time, and nothing of the string is copied once more.
  static constexpr size_t kPartBytes = size_t{4} << 20;

  const std::string& Text() const noexcept { return text_; }
  // The parts' scripts, in the order the page must run them before the text; moved out.
  std::vector<std::string> TakeParts() noexcept { return std::move(parts_); }
  // True when exactly one complete value has been written.
  bool IsOneValue() const noexcept { return first_.empty() && values_ == 1; }

 private:
  void BeforeValue();
  std::string text_;
  std::vector<std::string> parts_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterName_ = false;
  int values_ = 0;  // top-level values
};

// `text` as a JavaScript string literal (also safe inside HTML script text).
void AppendStringLiteral(std::string& out, std::string_view text);

}  // namespace pandrel::host::runtime
