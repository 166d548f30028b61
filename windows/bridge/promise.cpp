#include "bridge/promise.h"

#include "support/utf8.h"

namespace react {

ReactPromiseBase::ReactPromiseBase(std::shared_ptr<IJSValueWriter> writer,
                                   MethodResultCallback resolve, MethodResultCallback reject)
    : shared_(std::make_shared<Shared>()) {
  shared_->writer = std::move(writer);
  shared_->resolve = std::move(resolve);
  shared_->reject = std::move(reject);
}

void ReactPromiseBase::Reject(std::string_view message) const {
  if (shared_ && shared_->TryMark(Rejected)) shared_->RejectWith(message);
}

void ReactPromiseBase::Shared::RejectWith(std::string_view message) {
  writer->WriteArrayBegin();
  // Written by hand so the order is code, message, userInfo, not key order.
  writer->WriteObjectBegin();
  writer->WritePropertyName("code");
  writer->WriteString(kRejectCode);
  writer->WritePropertyName("message");
  writer->WriteString(pandrel::support::SanitizeUtf8(message));
  writer->WritePropertyName("userInfo");
  writer->WriteNull();
  writer->WriteObjectEnd();
  writer->WriteArrayEnd();
  reject(writer);
}

ReactPromiseBase::Shared::~Shared() {
  if (TryMark(Rejected)) {
    try {
      RejectWith(kDestroyedMessage);
    } catch (...) {
      // A destructor cannot report; the host has gone if its writer throws.
    }
  }
}

}  // namespace react
