/*
 * Builds a real folder tree with a symlink leading out of it and checks that BundleFilePath
 * decodes request paths into file paths under the bundle, or gives nullopt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/webkit/page_server.h"

namespace pandrel::host::webkit {
namespace {

namespace fs = std::filesystem;

TEST(BundleFilePath, StaysInsideTheBundleFolder) {
  const fs::path root =
      fs::temp_directory_path() / ("pandrel-bundle-path-" + std::to_string(getpid()));
  // The folder's own "%20" has to come back unchanged, since only the request path is
  // percent-decoded.
  const fs::path bundle = root / "Bundle #1 %20 é";
  fs::create_directories(bundle / "assets");
  std::ofstream(bundle / "assets" / "a b.png") << "x";
  std::ofstream(root / "secret.txt") << "x";
  // The link's name lies inside the bundle, so only resolving it shows that the target does not.
  fs::create_symlink(root / "secret.txt", bundle / "escape.txt");
  const std::string dir = bundle.string();

  EXPECT_EQ(BundleFilePath(dir, "/assets/a%20b.png"), dir + "/assets/a b.png");
  EXPECT_EQ(BundleFilePath(dir, "/assets//a b.png"), dir + "/assets/a b.png");
  EXPECT_EQ(BundleFilePath(dir, "/missing.js"), dir + "/missing.js");  // opening it will fail
  for (const char* outside :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/escape.txt", "/",
        "/a%00b", "/bad%zz", "/./assets/a%20b.png"})
    EXPECT_EQ(BundleFilePath(dir, outside), std::nullopt) << outside;
  fs::remove_all(root);
}

}  // namespace
}  // namespace pandrel::host::webkit
