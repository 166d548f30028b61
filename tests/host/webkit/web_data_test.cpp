#include "host/webkit/web_data.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.h"

namespace pandrel::host::webkit {
namespace {

// Instances started together for the first time each make the cookie database, as their web
// processes then open it: none of them may meet a query libsoup could not run.
TEST(CookieDatabase, InstancesMakingItAtOnceAllFindItWhole) {
  pandrel::testing::TempDir dir;
  constexpr int kRounds = 40, kInstances = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir / ("cookies" + std::to_string(round) + ".sqlite");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kInstances; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        char byte;
        static_cast<void>(read(go[0], &byte, 1));  // all start at once
        g_log_set_handler(
            "libsoup", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { _exit(1); }, nullptr);
        MakeCookieDatabase(path);
        g_object_unref(soup_cookie_jar_db_new(path.c_str(), FALSE));  // the web process's open
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace pandrel::host::webkit
