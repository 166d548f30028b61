// A GLib timeout on a given main context that owns its callback; stopping or destroying it cancels
// it.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

namespace pandrel::support {

class Timer {
 public:
  // `context` null: the global default context.
  explicit Timer(GMainContext* context = nullptr) : context_(context) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // `tick` returns whether to fire again; it may stop or restart its own timer.
  void Start(unsigned milliseconds, std::function<bool()> tick) {
    Stop();
    auto* state = new State{this, std::make_shared<std::function<bool()>>(std::move(tick)), 0};
    source_ = g_timeout_source_new(milliseconds);
    state->generation = ++generation_;
    g_source_set_callback(
        source_,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<State*>(data);
          Timer* owner = s->owner;
          const unsigned generation = s->generation;
          auto tick = s->tick;  // stays alive even if the timer is restarted inside
          const bool again = (*tick)();
          if (owner->generation_ != generation || !owner->source_) return G_SOURCE_REMOVE;
          if (!again) owner->Release();
          return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        state, [](gpointer data) { delete static_cast<State*>(data); });
    g_source_attach(source_, context_);
  }
  void Stop() {
    if (!source_) return;
    g_source_destroy(source_);
    Release();
  }
  bool Running() const { return source_ != nullptr; }

 private:
  struct State {
    Timer* owner;
    std::shared_ptr<std::function<bool()>> tick;
    unsigned generation;
  };
  void Release() {
    ++generation_;
    g_source_unref(source_);
    source_ = nullptr;
  }
  GMainContext* context_;
  GSource* source_ = nullptr;
  unsigned generation_ = 0;
};

}  // namespace pandrel::support
