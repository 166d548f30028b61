/*
 * Reads the page's JSON-like text into JSValue trees and writes native values back as JavaScript
 * source. ParseWire runs a recursive-descent Parser that moves a single offset forward through the
 * text; malformed input leaves by exception, so no partial value is returned. In the other
 * direction a ScriptValueWriter is fed begin, name, value and end calls and places the commas from
 * a stack with one flag per open container. A string too long for the text becomes separate
 * scripts, which the page has to run in order before the expression that joins them.
 */
#include "host/runtime/wire.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "support/utf8.h"

namespace pandrel::host::runtime {
namespace {

// Holds a view, not a copy, so the text must outlive the parser. ParseObject, ParseArray and
// ParseString expect pos_ on the opening character, which they skip without checking, and leave it
// just past the closing one.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  react::JSValue ParseDocument() {
    react::JSValue value = ParseValue(0);
    SkipSpace();
    // Only whitespace may follow the value: "1 2" fails here at offset 2 instead of yielding 1.
    if (pos_ != text_.size()) Fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::invalid_argument(std::string("malformed message: ") + what + " at offset " +
                                std::to_string(pos_));
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Moves only on a full match, so after a miss the caller can try something else at the same
  // place. It does not look at what follows the word: "nullx" passes here as null and fails when
  // the caller meets the x.
  bool Consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void Expect(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) Fail("unexpected character");
    ++pos_;
  }

  react::JSValue ParseValue(int depth) {
    // The outermost value has depth 0 and each container adds 1, so 513 nested empty arrays pass
    // and 514 fail. The limit bounds the recursion and with it the stack.
    if (depth > kMaxWireDepth) Fail("nesting too deep");
    SkipSpace();
    if (pos_ >= text_.size()) Fail("unexpected end");
    switch (text_[pos_]) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"':
        return react::JSValue{ParseString()};
      case 't':
        if (Consume("true")) return react::JSValue{true};
        break;
      case 'f':
        if (Consume("false")) return react::JSValue{false};
        break;
      case 'n':
        if (Consume("null")) return react::JSValue{};
        break;
      case 'N':
        if (Consume("NaN")) return react::JSValue{std::numeric_limits<double>::quiet_NaN()};
        break;
      case 'I':
        if (Consume("Infinity")) return react::JSValue{std::numeric_limits<double>::infinity()};
        break;
      default:
        // Tried before the number because both begin with a minus sign. Consume leaves pos_ alone
        // on a miss, so ParseNumber still sees the sign of "-5".
        if (Consume("-Infinity")) return react::JSValue{-std::numeric_limits<double>::infinity()};
        return ParseNumber();
    }
    Fail("unknown token");
  }

  react::JSValue ParseObject(int depth) {
    ++pos_;
    react::JSValueObject object;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return react::JSValue{std::move(object)};
    }
    for (;;) {
      SkipSpace();
      // Also reached after a comma, so a trailing one as in {"a":1,} is an error.
      if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a property name");
      std::string name = ParseString();
      Expect(':');
      // A repeated name keeps its last value, as in JavaScript: {"a":1,"a":2} gives 2.
      object.insert_or_assign(std::move(name), ParseValue(depth + 1));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      Expect('}');
      return react::JSValue{std::move(object)};
    }
  }

  react::JSValue ParseArray(int depth) {
    ++pos_;
    react::JSValueArray array;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return react::JSValue{std::move(array)};
    }
    for (;;) {
      // After a comma a value is required: in [1,] the bracket reaches ParseNumber, which fails
      // with "expected a value".
      array.push_back(ParseValue(depth + 1));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      Expect(']');
      return react::JSValue{std::move(array)};
    }
  }

  // Checks the form by hand before converting, so strtod is handed plain decimal text and never
  // the hexadecimal or named forms it would also take. A fraction or exponent makes the number a
  // double whatever its value: 1.0 and 1e3 are not Int64.
  react::JSValue ParseNumber() {
    const size_t start = pos_;
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    if (pos_ == digits) Fail("expected a value");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      const size_t fraction = ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      if (pos_ == fraction) Fail("expected digits after the decimal point");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const size_t exponent = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      if (pos_ == exponent) Fail("expected exponent digits");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      int64_t value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      // 9223372036854775807 is returned here; 9223372036854775808 is out of range for from_chars
      // and goes on to strtod as a double.
      if (error == std::errc() && end == last) return react::JSValue{value};
    }
    // strtod needs a terminated string; numbers are short.
    const std::string number(first, last);
    return react::JSValue{std::strtod(number.c_str(), nullptr)};
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  unsigned ReadHex4() {
    // Checking all four characters at once lets the loop read without testing the end.
    if (pos_ + 4 > text_.size()) Fail("short \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        Fail("bad \\u escape");
    }
    return value;
  }

  // Encodes as UTF-8: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29. The caller must already
  // have replaced surrogates, which this would encode as ill-formed bytes.
  static void AppendCodePoint(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string ParseString() {
    ++pos_;
    std::string out;
    for (;;) {
      const size_t run = pos_;
      // Copies unescaped text in whole runs. The cast matters where char is signed: bytes from
      // 0x80 up would be negative there and be taken for control characters.
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
             static_cast<unsigned char>(text_[pos_]) >= 0x20)
        ++pos_;
      out.append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') break;
      // The run stops only at a quote, a backslash or a control character, so with the first two
      // ruled out this is the third.
      if (c != '\\') Fail("control character in a string");
      if (pos_ >= text_.size()) Fail("unterminated escape");
      switch (text_[pos_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = ReadHex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            const unsigned low = ReadHex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the next escape stands on its own
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendCodePoint(out, cp);
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
    // Escapes yield valid UTF-8, but raw bytes were copied unchecked, so the whole string is
    // tested once at the end.
    return support::IsWellFormedUtf8(out) ? out : support::SanitizeUtf8(out);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

react::JSValue ParseWire(std::string_view text) { return Parser(text).ParseDocument(); }

void AppendStringLiteral(std::string& out, std::string_view text) {
  // Declared outside the block because text may point into it for the rest of the function.
  std::string sanitized;
  if (!support::IsWellFormedUtf8(text)) {
    sanitized = support::SanitizeUtf8(text);
    text = sanitized;
  }
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<' || u < 0x20) {
      // "<" escaped so that "</script>" can never end an HTML script element.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else if (u == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in older JavaScript parsers.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The two are E2 80 A8 and E2 80 A9, which is why the test masks the last bit. The loop's
      // own step passes the first byte, this the other two.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Every value method calls this before writing. At top level it only counts, so that IsOneValue
// can tell one value from several. After a property name it writes nothing, as WritePropertyName
// has already placed the comma. Otherwise the value is an array element and needs a comma unless
// it is the first.
void ScriptValueWriter::BeforeValue() {
  if (first_.empty()) {
    ++values_;
    return;
  }
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}

void ScriptValueWriter::WriteNull() {
  BeforeValue();
  text_ += "null";
}

void ScriptValueWriter::WriteBoolean(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
}

void ScriptValueWriter::WriteInt64(int64_t value) {
  BeforeValue();
  char buffer[24];
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and the error is not looked at.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, end);
}

void ScriptValueWriter::WriteDouble(double value) {
  BeforeValue();
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "Infinity" : "-Infinity";
  } else if (value == 0 && std::signbit(value)) {
    text_ += "-0";
  } else {
    char buffer[32];
    // Without a precision to_chars gives the shortest text that reads back as the same double, at
    // most 24 characters.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, end);
  }
}

void ScriptValueWriter::WriteString(std::string_view value) {
  BeforeValue();
  // The limit counts bytes before escaping, so the literal itself may be longer than kPartBytes.
  if (value.size() <= kPartBytes) return AppendStringLiteral(text_, value);
  std::string sanitized;
  if (!support::IsWellFormedUtf8(value)) {
    sanitized = support::SanitizeUtf8(value);
    value = sanitized;
  }
  size_t count = 0;
  for (std::string_view rest = value; !rest.empty(); ++count) {
    // Cut between characters, so that every part is well-formed text of its own.
    const std::string_view part = support::CutAtCharacter(rest, kPartBytes);
    std::string script;
    script.reserve(part.size() + 32);
    script += "__pandrelHost.part(";
    AppendStringLiteral(script, part);
    script += ");";
    // All long strings of one value share this list in writing order: strings of 2 and 3 parts
    // leave five scripts, and the text has joined(2) before joined(3).
    parts_.push_back(std::move(script));
    rest.remove_prefix(part.size());
  }
  text_ += "__pandrelHost.joined(" + std::to_string(count) + ")";
}

void ScriptValueWriter::WriteObjectBegin() {
  // Must come before the push: the comma belongs to the enclosing container, not to the one being
  // opened.
  BeforeValue();
  text_ += '{';
  first_.push_back(true);
}

void ScriptValueWriter::WritePropertyName(std::string_view name) {
  if (first_.empty()) throw std::logic_error("property name outside an object");
  if (!first_.back()) text_ += ',';
  first_.back() = false;
  // A literal "__proto__": key would set the prototype; the computed form makes a property.
  const bool proto = name == "__proto__";
  if (proto) text_ += '[';
  AppendStringLiteral(text_, name);
  if (proto) text_ += ']';
  text_ += ':';
  // Makes the next BeforeValue skip its comma; otherwise the value of "a" would come out as
  // {"a":,1}.
  afterName_ = true;
}

void ScriptValueWriter::WriteObjectEnd() {
  if (first_.empty()) throw std::logic_error("object end without a begin");
  text_ += '}';
  // The enclosing flag needs no update, since it was cleared when this object began: in [{},1] the
  // 1 gets its comma.
  first_.pop_back();
}

void ScriptValueWriter::WriteArrayBegin() {
  BeforeValue();
  text_ += '[';
  first_.push_back(true);
}

void ScriptValueWriter::WriteArrayEnd() {
  // Popping an empty vector is undefined behaviour, so an unmatched end has to be caught first.
  if (first_.empty()) throw std::logic_error("array end without a begin");
  text_ += ']';
  first_.pop_back();
}

}  // namespace pandrel::host::runtime
