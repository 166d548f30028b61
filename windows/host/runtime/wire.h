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

  // Bytes kept free for what a settlement writes around the value.
  static constexpr size_t kRoomAround = 4096;

  const std::string& Text() const noexcept { return text_; }
  // The text, moved out (a large settlement is not copied); the writer is empty afterwards.
  std::string TakeText() noexcept { return std::move(text_); }
  // True when exactly one complete value has been written.
  bool IsOneValue() const noexcept { return first_.empty() && values_ == 1; }

 private:
  void BeforeValue();
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterName_ = false;
  int values_ = 0;  // top-level values
};

// `text` as a JavaScript string literal (also safe inside HTML script text).
void AppendStringLiteral(std::string& out, std::string_view text);

}  // namespace pandrel::host::runtime
