#include "host/webkit/main_loop.h"

#include <glib.h>

namespace pandrel::host::webkit {

void MainLoopExecutor::Post(std::function<void()> work) {
  // An idle source rather than g_main_context_invoke, which would run at once on the UI thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace pandrel::host::webkit
