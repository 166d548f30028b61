// The store in a folder that refuses new files, run by read_only_store.sh, which makes the folder
// immutable from the Linux side (Wine ignores ACLs, and root ignores Unix modes) with one entry in
// it: "theme" = "old".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_files.h"
#include "platform/quorlo_platform.h"
#include "tests/bridge/test_host.h"
#include "tests/platform/temp_dir.h"

namespace {

using pandrel::platform::NonEmptyVariable;
using react::JSValue;
using react::JSValueArray;
namespace fs = std::filesystem;

TEST(Win32ReadOnlyStore, NothingIsStoredAndTheOldValueStays) {
  if (auto why = NonEmptyVariable("PANDREL_READ_ONLY_STORE_UNAVAILABLE")) GTEST_SKIP() << *why;
  const auto parent = NonEmptyVariable("PANDREL_READ_ONLY_STORE_PARENT");
  ASSERT_TRUE(parent) << "run through read_only_store.sh";
  const pandrel::testing::ScopedEnv local("LOCALAPPDATA", parent->c_str());
  const fs::path store = pandrel::testing::PathFromUtf8(*parent) / "Pandrel";

  react::testing::TestHost host;
  host.Load<QuorloQ5::QuorloPlatform>();
  for (const std::string key : {"theme", "fresh"}) {
    auto set = host.CallAndWait("storageSet", JSValueArray{key, std::string("new")});
    EXPECT_TRUE(set.resolved) << key;
    EXPECT_TRUE(set.value.IsNull()) << key;
  }
  auto theme = host.CallAndWait("storageGet", JSValueArray{std::string("theme")});
  EXPECT_EQ(theme.value, JSValue(std::string("old")));
  auto fresh = host.CallAndWait("storageGet", JSValueArray{std::string("fresh")});
  EXPECT_TRUE(fresh.value.IsNull());

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store))
    left.push_back(pandrel::testing::Utf8FromPath(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"theme.dat"});
  EXPECT_EQ(pandrel::testing::ReadFile(store / "theme.dat"), "old");
}

}  // namespace
