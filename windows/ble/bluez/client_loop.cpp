#include "client_loop.h"

#include <future>

namespace ble::bluez {

ClientLoop::ClientLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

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
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      context_.get(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context_.get());
    g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
}

}  // namespace ble::bluez
