// The thread the BlueZ layer runs on, with a GLib main context of its own: everything below the
// platform's interface objects runs there, and work reaches it only through Post. Post and Stop are
// called from any thread; RunUntil on the loop's own.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "support/glib_ptr.h"

namespace pandrel::ble::bluez {

// Aborts: loop-only code ran on another thread.
[[noreturn]] void OffLoop(const char* file, int line);

class ClientLoop {
 public:
  ClientLoop();
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;
  ~ClientLoop();

  // Starts the thread; `teardown` runs on it once the loop has ended, before the thread does.
  void Start(std::function<void()> teardown);
  GMainContext* Context() const { return context_.get(); }
  bool OnThread() const { return std::this_thread::get_id() == threadId_; }
  // Any thread; runs in posting order.
  void Post(std::function<void()> work);
  // From another thread: ends the loop, runs the teardown and joins. From the loop's own thread
  // (the last owner let go inside a handler): the thread ends by itself and then runs `then`.
  void Stop(std::function<void()> then);
  // Turns the loop until `done` or the deadline (teardown only).
  void RunUntil(const std::function<bool()>& done, gint64 deadlineUs);

 private:
  pandrel::support::Context context_;
  pandrel::support::Loop loop_;
  std::thread thread_;
  std::thread::id threadId_;
  std::function<void()> teardown_, afterExit_;
  // Posted work, under a mutex of our own so that thread checkers see the hand-over.
  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;
  void RunPosted();
};

}  // namespace pandrel::ble::bluez

// Debug and ThreadSanitizer builds check that loop-only code runs on its loop.
#if !defined(NDEBUG) || defined(PANDREL_THREAD_CHECKS)
#define BLUEZ_ON_LOOP(loop)                                                     \
  do {                                                                          \
    if (!(loop).OnThread()) ::pandrel::ble::bluez::OffLoop(__FILE__, __LINE__); \
  } while (false)
#else
#define BLUEZ_ON_LOOP(loop) static_cast<void>(loop)
#endif
