// Serves the application's page from the custom scheme: "pandrel://app/" is the page itself, every
// other path a file inside the bundle folder and nowhere else. UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace pandrel::host::webkit {

inline constexpr char kScheme[] = "pandrel";
inline constexpr char kPageUri[] = "pandrel://app/";

class PageServer {
 public:
  // `bundleRoot` is a file:// location whose rest is a path as it stands (no URL escapes);
  // throws std::invalid_argument otherwise.
  PageServer(const std::string& bundleRoot, const std::string& bundleFile);
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves the scheme in `context` from now on; the server must outlive the context.
  void Register(WebKitWebContext* context);

  const std::string& BundlePath() const { return bundlePath_; }
  // The bundle's script as the page refers to it.
  const std::string& BundleUrl() const { return bundleUrl_; }
  // Why the bundle file could not be read, as well as can be told from here.
  std::string BundleReadError() const;

 private:
  void Serve(WebKitURISchemeRequest* request) const;

  std::string bundleDir_, bundlePath_, bundleUrl_, pageHtml_;
};

// The file in `bundleDir` that the page's request path names, or nothing when the path is malformed
// or leads outside the folder (through "..", an encoded one, or a symbolic link).
std::optional<std::string> BundleFilePath(const std::string& bundleDir,
                                          std::string_view requestPath);

}  // namespace pandrel::host::webkit
