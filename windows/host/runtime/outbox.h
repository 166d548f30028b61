// The one FIFO through which settlements and events reach the page: pushed from any thread,
// handed to the webview on the UI thread, several per script evaluation, order kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/runtime/page.h"

namespace pandrel::host::runtime {

class Outbox final : public std::enable_shared_from_this<Outbox> {
 public:
  // Items per script evaluation at most, so that a flood does not become one huge script.
  static constexpr size_t kMaxBatch = 4096;

  // Flushes run on the page's UI thread and end in its Evaluate.
  explicit Outbox(std::shared_ptr<Page> page) : page_(std::move(page)) {}

  // `item` is one JavaScript expression for the prelude's deliver(), after `parts`: scripts the
  // page runs first, one per UI-thread turn (the parts of a long string the item holds). Any
  // thread.
  void Push(uint64_t generation, std::string item, std::vector<std::string> parts = {});
  // UI thread: from now on items of `generation` go to the page; items of any other are dropped.
  void Open(uint64_t generation);
  // UI thread: keep items until the next Open (the page is loading).
  void Hold();
  // UI thread: waits up to `patience` for an item and flushes at once. A call answered quickly is
  // delivered without waking the UI thread again, which is most of a round trip's cost.
  void FlushSoon(std::chrono::microseconds patience);
  // Drops everything, now and later.
  void Close();

 private:
  bool NeedsFlushLocked();  // true: the caller posts a flush
  void PostFlush();
  void Flush();

  const std::shared_ptr<Page> page_;
  std::mutex mutex_;
  struct Item {
    uint64_t generation;
    std::string text;  // an expression, or with `part` a whole script
    bool part;
  };
  std::vector<Item> items_;
  std::atomic<size_t> count_{0};  // items_.size(), readable without the lock
  bool scheduled_ = false;
  bool open_ = false;
  bool closed_ = false;
  uint64_t generation_ = 0;
};

}  // namespace pandrel::host::runtime
