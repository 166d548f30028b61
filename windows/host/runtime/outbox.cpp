/*
 * Queues script text from any thread and runs it in the page on the UI thread. Push and Open post
 * a Flush when there is something to send, while FlushSoon flushes directly. The mutex guards the
 * queue and its flags, and is released before scripts are evaluated or work is posted.
 */
#include "host/runtime/outbox.h"

#include <string_view>
#include <thread>

namespace pandrel::host::runtime {

namespace {
constexpr std::string_view kDeliver = "__pandrelHost.deliver([";
constexpr std::string_view kDelivered = "]);";
}  // namespace

void Outbox::Push(uint64_t generation, std::string item, std::vector<std::string> parts) {
  bool schedule;
  {
    // One hold of the lock queues the parts and their item together, so no other push can come
    // between them.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (std::string& part : parts) items_.push_back({generation, std::move(part), true});
    items_.push_back({generation, std::move(item), false});
    schedule = NeedsFlushLocked();
    count_.store(items_.size(), std::memory_order_release);
  }
  // Posted outside the lock, so that a UI thread waiting in FlushSoon does not sleep on it.
  if (schedule) PostFlush();
}

void Outbox::Open(uint64_t generation) {
  bool schedule;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    open_ = true;
    generation_ = generation;
    schedule = NeedsFlushLocked();
  }
  if (schedule) PostFlush();
}

void Outbox::Hold() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

// Polls count_ so as not to contend for the mutex. While the outbox is held, a queued item ends
// the wait, but Flush leaves it queued.
void Outbox::FlushSoon(std::chrono::microseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (count_.load(std::memory_order_acquire) == 0) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();  // the answer may need this very CPU
  }
  Flush();
}

void Outbox::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  open_ = false;
  items_.clear();
  count_.store(0, std::memory_order_release);
}

// Returning true also sets scheduled_, so the caller must post: later pushes rely on that flush
// until Flush clears the flag.
bool Outbox::NeedsFlushLocked() {
  if (scheduled_ || !open_ || items_.empty()) return false;
  scheduled_ = true;
  return true;
}

void Outbox::PostFlush() {
  page_->Post([self = shared_from_this()] { self->Flush(); });
}

// With A, B, part P and C queued, this evaluates deliver([A,B]), then P, puts C back and posts
// another flush.
void Outbox::Flush() {
  std::vector<Item> items;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (!open_) return;
    items.swap(items_);
    count_.store(0, std::memory_order_release);
    generation = generation_;
  }
  std::string script;
  size_t inBatch = 0;
  auto send = [&] {
    if (inBatch == 0) return;
    script += kDelivered;
    page_->Evaluate(script);
    inBatch = 0;
  };
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->generation != generation) continue;
    if (item->part) {
      send();  // order kept
      page_->Evaluate(item->text);
      // One part per turn of the UI thread: the rest waits, ahead of anything pushed meanwhile.
      if (++item != items.end()) {
        {
          std::lock_guard lock(mutex_);
          if (closed_) return;
          items_.insert(items_.begin(), std::make_move_iterator(item),
                        std::make_move_iterator(items.end()));
          count_.store(items_.size(), std::memory_order_release);
          if (scheduled_ || !open_) return;
          scheduled_ = true;
        }
        PostFlush();
      }
      return;
    }
    if (inBatch == 0) {
      script.assign(kDeliver);
    } else {
      script += ',';
    }
    script += item->text;
    // 5000 plain items go out as scripts of 4096 and 904.
    if (++inBatch == kMaxBatch) send();
  }
  send();
}

}  // namespace pandrel::host::runtime
