/*
 * Converts between JSValue trees and the host's streaming readers and writers, recursing once per
 * nesting level. WriteValue and ReadValue work against the interfaces, while JSValueTreeReader and
 * JSValueTreeWriter implement those interfaces over a tree in memory. Both tree classes keep a
 * stack of the containers in progress: the reader's frames hold a position in each, the writer's
 * hold the partly built value. Containers must therefore be finished innermost first.
 */
#include "bridge/js_value.h"

#include <stdexcept>

#include "support/utf8.h"

namespace react {
namespace {
// Strings cross to the host as well-formed UTF-8; the common, valid case is passed on uncopied.
template <class Write>
void WriteText(std::string_view text, Write&& write) {
  if (pandrel::support::IsWellFormedUtf8(text)) {
    write(text);
  } else {
    write(pandrel::support::SanitizeUtf8(text));
  }
}
}  // namespace

void WriteValue(IJSValueWriter& writer, const JSValue& value) {
  struct Visitor {
    IJSValueWriter& w;
    void operator()(std::nullptr_t) const { w.WriteNull(); }
    void operator()(const JSValueObject& object) const { WriteObject(w, object); }
    void operator()(const JSValueArray& array) const {
      w.WriteArrayBegin();
      for (const JSValue& item : array) WriteValue(w, item);
      w.WriteArrayEnd();
    }
    void operator()(const std::string& text) const {
      WriteText(text, [&](std::string_view t) { w.WriteString(t); });
    }
    void operator()(bool b) const { w.WriteBoolean(b); }
    void operator()(int64_t i) const { w.WriteInt64(i); }
    void operator()(double d) const { w.WriteDouble(d); }
  };
  std::visit(Visitor{writer}, value.Get());
}

void WriteObject(IJSValueWriter& writer, const JSValueObject& object) {
  writer.WriteObjectBegin();
  for (const auto& [name, item] : object) {
    WriteText(name, [&](std::string_view n) { writer.WritePropertyName(n); });
    WriteValue(writer, item);
  }
  writer.WriteObjectEnd();
}

JSValue ReadValue(IJSValueReader& reader) {
  switch (reader.ValueType()) {
    case JSValueType::Object: {
      JSValueObject object;
      // Each recursion has its own name, so this one still holds the right key once the nested
      // value has been read. A repeated property keeps its last value.
      std::string name;
      while (reader.GetNextObjectProperty(name)) object.insert_or_assign(name, ReadValue(reader));
      return JSValue{std::move(object)};
    }
    case JSValueType::Array: {
      JSValueArray array;
      while (reader.GetNextArrayItem()) array.push_back(ReadValue(reader));
      return JSValue{std::move(array)};
    }
    case JSValueType::String:
      return JSValue{reader.GetString()};
    case JSValueType::Boolean:
      return JSValue{reader.GetBoolean()};
    case JSValueType::Int64:
      return JSValue{reader.GetInt64()};
    case JSValueType::Double:
      return JSValue{reader.GetDouble()};
    case JSValueType::Null:
      break;
  }
  return JSValue{};
}

// Enters the current array if it is unread, otherwise advances the innermost open one. For
// [[1],2], successive calls give [1], then 1, then false as the inner array ends, then 2, then
// false. An empty array is entered and left in one call.
bool JSValueTreeReader::GetNextArrayItem() {
  if (!entered_ && current_->Type() == JSValueType::Array) {
    stack_.push_back(Frame{current_, 0, {}});
  } else if (!stack_.empty() && stack_.back().container->Type() == JSValueType::Array) {
    ++stack_.back().index;
  } else {
    return false;
  }
  Frame& frame = stack_.back();
  const JSValueArray& items = frame.container->AsArray();
  if (frame.index < items.size()) {
    current_ = &items[frame.index];
    entered_ = false;
    return true;
  }
  // The finished container becomes current again, marked entered so that the next call advances
  // its parent instead of restarting it. This must precede pop_back, which invalidates frame.
  current_ = frame.container;
  entered_ = true;
  stack_.pop_back();
  return false;
}

// Same walk as GetNextArrayItem, with a map iterator as position; propertyName is left untouched
// when the properties run out.
bool JSValueTreeReader::GetNextObjectProperty(std::string& propertyName) {
  if (!entered_ && current_->Type() == JSValueType::Object) {
    stack_.push_back(Frame{current_, 0, current_->AsObject().begin()});
  } else if (!stack_.empty() && stack_.back().container->Type() == JSValueType::Object) {
    ++stack_.back().property;
  } else {
    return false;
  }
  Frame& frame = stack_.back();
  if (frame.property != frame.container->AsObject().end()) {
    propertyName = frame.property->first;
    current_ = &frame.property->second;
    entered_ = false;
    return true;
  }
  current_ = frame.container;
  entered_ = true;
  stack_.pop_back();
  return false;
}

// The container is made in its place in the stack: moving a freshly built variant into the vector
// is what GCC 12 at -O3 wrongly reads as a use of the variant's other, unset alternatives.
void JSValueTreeWriter::WriteObjectBegin() {
  open_.emplace_back().value.Get().emplace<JSValueObject>();
}

void JSValueTreeWriter::WritePropertyName(std::string_view name) {
  if (open_.empty() || open_.back().value.Type() != JSValueType::Object)
    throw std::logic_error("property name outside an object");
  // Kept in the object's own entry, so the name survives while a nested container is built as its
  // value.
  open_.back().pendingName = std::string(name);
}

void JSValueTreeWriter::WriteArrayBegin() {
  open_.emplace_back().value.Get().emplace<JSValueArray>();
}

// Places a finished value: in the innermost open container, or as the result when none is open,
// replacing an earlier result.
void JSValueTreeWriter::Add(JSValue value) {
  if (open_.empty()) {
    result_ = std::move(value);
    return;
  }
  Open& top = open_.back();
  auto& storage = top.value.Get();
  if (auto* array = std::get_if<JSValueArray>(&storage)) {
    array->push_back(std::move(value));
  } else {
    std::get<JSValueObject>(storage).insert_or_assign(std::move(top.pendingName), std::move(value));
    // insert_or_assign leaves the name unmoved when the key already exists, so it is cleared
    // explicitly.
    top.pendingName.clear();
  }
}

void JSValueTreeWriter::End() {
  if (open_.empty()) throw std::logic_error("container end without a begin");
  // Taken off the stack before Add, so that Add sees the parent as innermost.
  JSValue done = std::move(open_.back().value);
  open_.pop_back();
  Add(std::move(done));
}

}  // namespace react
