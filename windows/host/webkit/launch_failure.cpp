#include "host/webkit/launch_failure.h"

#include <glib.h>

#include <cstring>

namespace pandrel::host::webkit {
namespace {

// The texts of WebKit's errors for a web process that died before it sent its PID.
bool IsEarlyDeath(const char* message) {
  return message && (std::strncmp(message, "readPIDFromPeer: ", 17) == 0 ||
                     std::strcmp(message, "Failed to read pid from child process") == 0);
}

}  // namespace

LaunchFailureGuard::LaunchFailureGuard(std::function<void()> restart)
    : restart_(std::move(restart)) {
  previous_ = g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        auto* self = static_cast<LaunchFailureGuard*>(data);
        if ((level & G_LOG_LEVEL_ERROR) && IsEarlyDeath(message)) self->restart_();
        self->previous_(domain, level, message, nullptr);
      },
      this);
}

LaunchFailureGuard::~LaunchFailureGuard() { g_log_set_default_handler(previous_, nullptr); }

}  // namespace pandrel::host::webkit
