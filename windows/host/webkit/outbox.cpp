/*
 * Gathers strings from Push in order and hands them to the deliver callback as
 * "__pandrelHost.deliver([...]);" scripts, from a flush posted to ui_. Items wait while the outbox
 * is held or not yet open; Open or a later Push starts the flush, and Close ends it for good.
 */
#include "outbox.h"

namespace pandrel::webkit {

void Outbox::Push(uint64_t generation, std::string item) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  items_.emplace_back(generation, std::move(item));
  ScheduleLocked();
}

void Outbox::Open(uint64_t generation, Deliver deliver) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  open_ = true;
  generation_ = generation;
  deliver_ = std::move(deliver);
  ScheduleLocked();
}

void Outbox::Hold() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void Outbox::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  open_ = false;
  items_.clear();
  deliver_ = nullptr;
}

void Outbox::ScheduleLocked() {
  // scheduled_ keeps it to one posted flush, however many items are pushed before it runs.
  if (scheduled_ || !open_ || items_.empty()) return;
  scheduled_ = true;
  ui_.Post([self = shared_from_this()] { self->Flush(); });
}

void Outbox::Flush() {
  std::vector<std::pair<uint64_t, std::string>> items;
  uint64_t generation;
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (!open_) return;
    items.swap(items_);
    generation = generation_;
    // Copied, so that the callback runs without the lock and may itself push.
    deliver = deliver_;
  }
  std::string script;
  size_t inBatch = 0;
  auto send = [&] {
    if (inBatch == 0) return;
    script += "]);";
    deliver(script);
    inBatch = 0;
  };
  for (auto& [itemGeneration, item] : items) {
    // Items of another generation than the open one are dropped, not kept.
    if (itemGeneration != generation) continue;
    if (inBatch == 0) {
      script.assign("__pandrelHost.deliver([");
    } else {
      script += ',';
    }
    script += item;
    if (++inBatch == kMaxBatch) send();
  }
  send();
}

}  // namespace pandrel::webkit
