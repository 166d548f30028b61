// Where a string the page posted goes: the crash page's Reload (posted with that page's own token)
// to `reload`, everything else to the runtime, which listens only to its current page.
// Runs on: the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pandrel::host::webkit {

class MessageRouter {
 public:
  MessageRouter(std::function<void()> reload, std::function<void(std::string_view)> toRuntime);

  // The crash page is about to be shown: the token its Reload button posts, a new one each time.
  std::string ExpectReload();
  // Another page is shown: a Reload is not listened to any more.
  void ForgetReload() { reloadMessage_.clear(); }
  bool ExpectingReload() const { return !reloadMessage_.empty(); }

  void Route(std::string_view message) const;

  // What the crash page's Reload button posts, given its token.
  static std::string ReloadMessage(const std::string& token) { return token + "R"; }

 private:
  const std::function<void()> reload_;
  const std::function<void(std::string_view)> toRuntime_;
  std::string reloadMessage_;  // empty: no crash page is shown
};

}  // namespace pandrel::host::webkit
