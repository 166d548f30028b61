// The settle-once promise a module method receives as its last argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bridge/js_value.h"
#include "bridge/react_host.h"

namespace react {

// Copies share one settlement. The first resolve or reject wins, on whatever thread; later ones do
// nothing. Dropping the last copy of a pending promise rejects it with "Promise destroyed.".
class ReactPromiseBase {
 public:
  static constexpr std::string_view kRejectCode = "EUNSPECIFIED";
  static constexpr std::string_view kDestroyedMessage = "Promise destroyed.";

  ReactPromiseBase(std::shared_ptr<IJSValueWriter> writer, MethodResultCallback resolve,
                   MethodResultCallback reject);

  // Rejects with {"code": "EUNSPECIFIED", "message": message, "userInfo": null}.
  void Reject(std::string_view message) const;

 protected:
  enum State : uint32_t { Pending = 0, Resolved = 1, Rejected = 2 };

  // Writes [value] with `writeValue` and invokes the resolve callback, if this call wins.
  template <class WriteValue>
  void Settle(WriteValue&& writeValue) const {
    if (!shared_ || !shared_->TryMark(Resolved)) return;
    IJSValueWriter& writer = *shared_->writer;
    writer.WriteArrayBegin();
    writeValue(writer);
    writer.WriteArrayEnd();
    shared_->resolve(shared_->writer);
  }

 private:
  struct Shared {
    std::atomic<uint32_t> state{Pending};
    std::shared_ptr<IJSValueWriter> writer;
    MethodResultCallback resolve;
    MethodResultCallback reject;

    bool TryMark(State to) noexcept {
      uint32_t expected = Pending;
      return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }
    void RejectWith(std::string_view message);
    ~Shared();
  };
  std::shared_ptr<Shared> shared_;
};

template <class T>
class ReactPromise;

template <>
class ReactPromise<void> : public ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  // JavaScript sees null.
  void Resolve() const {
    Settle([](IJSValueWriter& w) { w.WriteNull(); });
  }
};

template <>
class ReactPromise<bool> : public ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  void Resolve(bool value) const {
    Settle([value](IJSValueWriter& w) { w.WriteBoolean(value); });
  }
};

template <>
class ReactPromise<JSValue> : public ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  void Resolve(const JSValue& value) const {
    Settle([&value](IJSValueWriter& w) { WriteValue(w, value); });
  }
  // The same; the value is let go once it is written, before the answer is on its way, so a large
  // one (a file's Base64) is not freed while the page is being given it.
  void Resolve(JSValue&& value) const {
    Settle([&value](IJSValueWriter& w) {
      WriteValue(w, value);
      value = nullptr;
    });
  }
};

}  // namespace react
