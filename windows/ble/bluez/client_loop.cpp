#include "ble/bluez/client_loop.h"

#include <cstdio>
#include <cstdlib>
#include <future>

namespace pandrel::ble::bluez {

void OffLoop(const char* file, int line) {
  std::fprintf(stderr, "pandrel: %s:%d ran off the BlueZ client loop\n", file, line);
  std::abort();
}

ClientLoop::ClientLoop()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

ClientLoop::~ClientLoop() {
  if (thread_.joinable()) thread_.detach();  // only after Stop from the loop's own thread
}

void ClientLoop::Start(std::function<void()> teardown) {
  teardown_ = std::move(teardown);
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    threadId_ = std::this_thread::get_id();
    g_main_context_push_thread_default(context_.get());
    started.set_value();
    g_main_loop_run(loop_.get());
    teardown_();
    g_main_context_pop_thread_default(context_.get());
    if (afterExit_) std::exchange(afterExit_, nullptr)();
  });
  started.get_future().wait();
}

void ClientLoop::Post(std::function<void()> work) {
  bool first;
  {
    std::lock_guard lock(postedMutex_);
    first = posted_.empty();
    posted_.push_back(std::move(work));
  }
  if (!first) return;  // the drain already asked for runs them too
  // Always from the loop, never inline: work posted from the loop's own thread runs after the
  // current callback has returned.
  GSource* drain = g_idle_source_new();
  g_source_set_priority(drain, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      drain,
      [](gpointer data) -> gboolean {
        static_cast<ClientLoop*>(data)->RunPosted();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(drain, context_.get());
  g_source_unref(drain);
}

// In posting order; work posted while this runs is run by the next drain.
void ClientLoop::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMutex_);
    batch.swap(posted_);
  }
  for (auto& work : batch) {
    work();
    work = nullptr;  // what it holds goes now, on this thread
  }
}

void ClientLoop::Stop(std::function<void()> then) {
  if (OnThread()) {
    afterExit_ = std::move(then);
    g_main_loop_quit(loop_.get());
    thread_.detach();
    return;
  }
  Post([this] { g_main_loop_quit(loop_.get()); });
  thread_.join();
  then();
}

void ClientLoop::RunUntil(const std::function<bool()>& done, gint64 deadlineUs) {
  BLUEZ_ON_LOOP(*this);
  while (!done() && g_get_monotonic_time() < deadlineUs) {
    // Wake at least every 50 ms to look at the deadline.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context_.get());
    g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
}

}  // namespace pandrel::ble::bluez
