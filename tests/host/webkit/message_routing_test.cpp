#include "host/webkit/message_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandrel::host::webkit {
namespace {

struct Routed {
  int reloads = 0;
  std::vector<std::string> toRuntime;
  MessageRouter router{[this] { ++reloads; },
                       [this](std::string_view message) { toRuntime.emplace_back(message); }};
};

// Only the crash page that is shown can ask for a Reload, and only with its own token; whatever
// else comes is the runtime's to judge.
TEST(MessageRouter, OnlyTheShownCrashPagesOwnTokenReloads) {
  Routed routed;
  routed.router.Route(MessageRouter::ReloadMessage("guess"));
  const std::string first = routed.router.ExpectReload();
  EXPECT_TRUE(routed.router.ExpectingReload());
  routed.router.Route(first);
  routed.router.Route(MessageRouter::ReloadMessage(first) + "R");
  routed.router.Route(MessageRouter::ReloadMessage("guess"));
  EXPECT_EQ(routed.reloads, 0);
  routed.router.Route(MessageRouter::ReloadMessage(first));
  EXPECT_EQ(routed.reloads, 1);

  const std::string second = routed.router.ExpectReload();
  EXPECT_NE(second, first);
  routed.router.Route(MessageRouter::ReloadMessage(first));  // an earlier crash page's
  EXPECT_EQ(routed.reloads, 1);
  routed.router.ForgetReload();  // the application's page is back
  EXPECT_FALSE(routed.router.ExpectingReload());
  routed.router.Route(MessageRouter::ReloadMessage(second));
  EXPECT_EQ(routed.reloads, 1);

  EXPECT_EQ(routed.toRuntime,
            (std::vector<std::string>{
                MessageRouter::ReloadMessage("guess"), first,
                MessageRouter::ReloadMessage(first) + "R", MessageRouter::ReloadMessage("guess"),
                MessageRouter::ReloadMessage(first), MessageRouter::ReloadMessage(second)}));
}

}  // namespace
}  // namespace pandrel::host::webkit
