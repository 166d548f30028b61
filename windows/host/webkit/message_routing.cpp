/*
 * Compares each posted string with the one expected reload message, and passes it to the runtime
 * when it differs.
 */
#include "host/webkit/message_routing.h"

#include "host/runtime/react_runtime.h"
#include "support/debug_log.h"

namespace pandrel::host::webkit {

MessageRouter::MessageRouter(std::function<void()> reload,
                             std::function<void(std::string_view)> toRuntime)
    : reload_(std::move(reload)), toRuntime_(std::move(toRuntime)) {}

std::string MessageRouter::ExpectReload() {
  std::string token = runtime::RandomToken();
  reloadMessage_ = ReloadMessage(token);
  return token;
}

void MessageRouter::Route(std::string_view message) const {
  // Without ExpectingReload(), an empty post would equal the cleared message and cause a reload.
  if (ExpectingReload() && message == reloadMessage_) {
    PANDREL_DEBUG(support::kLogHost, "Reload pressed on the crash page");
    reload_();
    return;
  }
  toRuntime_(message);
}

}  // namespace pandrel::host::webkit
