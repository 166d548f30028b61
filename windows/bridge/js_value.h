// The values that cross the bridge, and their reading and writing through the host interfaces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bridge/react_host.h"

namespace react {

class JSValue;
// Ordered by key bytes, so properties are always written in that order.
using JSValueObject = std::map<std::string, JSValue, std::less<>>;
using JSValueArray = std::vector<JSValue>;

class JSValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, JSValueObject, JSValueArray, std::string, bool, int64_t, double>;

  JSValue() noexcept : storage_(nullptr) {}
  JSValue(std::nullptr_t) noexcept : storage_(nullptr) {}
  JSValue(JSValueObject value) : storage_(std::move(value)) {}
  JSValue(JSValueArray value) : storage_(std::move(value)) {}
  JSValue(std::string value) : storage_(std::move(value)) {}
  JSValue(std::string_view value) : storage_(std::string(value)) {}
  JSValue(const char* value) : storage_(std::string(value)) {}
  JSValue(bool value) noexcept : storage_(value) {}
  JSValue(int value) noexcept : storage_(int64_t{value}) {}
  JSValue(int64_t value) noexcept : storage_(value) {}
  JSValue(double value) noexcept : storage_(value) {}

  JSValueType Type() const noexcept { return static_cast<JSValueType>(storage_.index()); }
  bool IsNull() const noexcept { return Type() == JSValueType::Null; }

  // Access by kind; throws std::bad_variant_access for another kind.
  const JSValueObject& AsObject() const { return std::get<JSValueObject>(storage_); }
  const JSValueArray& AsArray() const { return std::get<JSValueArray>(storage_); }
  const std::string& AsString() const { return std::get<std::string>(storage_); }
  bool AsBoolean() const { return std::get<bool>(storage_); }
  int64_t AsInt64() const { return std::get<int64_t>(storage_); }
  double AsDouble() const { return std::get<double>(storage_); }

  const Storage& Get() const noexcept { return storage_; }
  Storage& Get() noexcept { return storage_; }
  friend bool operator==(const JSValue&, const JSValue&) = default;

 private:
  Storage storage_;
};

// Writes the value by kind; strings and property names are made well-formed UTF-8 on the way.
void WriteValue(IJSValueWriter& writer, const JSValue& value);
void WriteObject(IJSValueWriter& writer, const JSValueObject& object);

// Reads the reader's current value whole, with its contents.
JSValue ReadValue(IJSValueReader& reader);

// A reader over a JSValue tree. The tree must outlive the reader.
class JSValueTreeReader final : public IJSValueReader {
 public:
  explicit JSValueTreeReader(const JSValue& root) noexcept : current_(&root) {}

  JSValueType ValueType() override { return current_->Type(); }
  bool GetNextArrayItem() override;
  bool GetNextObjectProperty(std::string& propertyName) override;
  std::string GetString() override { return current_->AsString(); }
  bool GetBoolean() override { return current_->AsBoolean(); }
  int64_t GetInt64() override { return current_->AsInt64(); }
  double GetDouble() override { return current_->AsDouble(); }

 private:
  struct Frame {
    const JSValue* container;
    size_t index;
    JSValueObject::const_iterator property;
  };
  const JSValue* current_;
  bool entered_ = false;  // current_ is a container whose items have been read
  std::vector<Frame> stack_;
};

// A writer that builds a JSValue tree.
class JSValueTreeWriter final : public IJSValueWriter {
 public:
  void WriteNull() override { Add(JSValue{}); }
  void WriteBoolean(bool value) override { Add(JSValue{value}); }
  void WriteInt64(int64_t value) override { Add(JSValue{value}); }
  void WriteDouble(double value) override { Add(JSValue{value}); }
  void WriteString(std::string_view value) override { Add(JSValue{std::string(value)}); }
  void WriteObjectBegin() override;
  void WritePropertyName(std::string_view name) override;
  void WriteObjectEnd() override { End(); }
  void WriteArrayBegin() override;
  void WriteArrayEnd() override { End(); }

  // The value written so far (complete once every container is closed).
  const JSValue& Result() const noexcept { return result_; }
  JSValue TakeResult() { return std::move(result_); }

 private:
  struct Open {
    JSValue value;
    std::string pendingName;
  };
  void Add(JSValue value);
  void End();
  JSValue result_;
  std::vector<Open> open_;
};

}  // namespace react
