/*
 * Answers the page's requests from memory or from the bundle folder. The constructor derives the
 * folder, the bundle's path and the page's HTML once; Register then routes requests to Serve,
 * which sends that HTML for "/" and otherwise asks BundleFilePath for a path before it opens
 * anything. A failure ends the request with a GError instead of a body. Serving changes no member,
 * so the strings stay as the constructor left them.
 */
#include "host/webkit/page_server.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pandrel::host::webkit {
namespace {

constexpr char kBundleElementId[] = "pandrel-bundle";

// Escapes "/" and ":" too, so a bundle name stays one relative reference and cannot end the src
// attribute it is put into: "a b.bundle" becomes "a%20b.bundle".
std::string UriEscape(std::string_view text) {
  char* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

std::string MimeType(const std::string& file) {
  // Script endings are settled here, as the system's guess by name depends on its type database.
  for (const char* script : {".bundle", ".js", ".mjs"}) {
    const size_t n = std::strlen(script);
    if (file.size() >= n && file.compare(file.size() - n, n, script) == 0) return "text/javascript";
  }
  char* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  char* mime = g_content_type_get_mime_type(type);
  std::string result = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return result;
}

}  // namespace

PageServer::PageServer(const std::string& bundleRoot, const std::string& bundleFile) {
  const std::string prefix = "file://";
  if (bundleRoot.compare(0, prefix.size(), prefix) != 0)
    throw std::invalid_argument("the bundle root is not a file:// location: " + bundleRoot);
  bundleDir_ = bundleRoot.substr(prefix.size());
  while (bundleDir_.size() > 1 && bundleDir_.back() == '/') bundleDir_.pop_back();
  const std::string bundleName = bundleFile + ".bundle";
  bundlePath_ = bundleDir_ + "/" + bundleName;
  bundleUrl_ = UriEscape(bundleName);
  pageHtml_ =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pandrel</title>"
      "<style>html,body{height:100%;margin:0}#root{display:flex;flex-direction:column;"
      "height:100%}</style></head><body><div id=\"root\"></div><script id=\"" +
      std::string(kBundleElementId) + "\" src=\"" + bundleUrl_ + "\"></script></body></html>";
}

void PageServer::Register(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<const PageServer*>(self)->Serve(request);
      },
      this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
}

// Tries the open again to learn the reason, with the same flags as Serve; if it works now, only a
// general sentence is left to return.
std::string PageServer::BundleReadError() const {
  const int fd = open(bundlePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) return "not a regular file";
  return "the file could not be read from the bundle folder";
}

void PageServer::Serve(WebKitURISchemeRequest* request) const {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") {
    // The stream frees its data with g_free and may be read after this call returns, hence the
    // copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        g_strdup(pageHtml_.c_str()), static_cast<gssize>(pageHtml_.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(pageHtml_.size()),
                                     "text/html");
    g_object_unref(stream);
    return;
  }
  const std::optional<std::string> file = BundleFilePath(bundleDir_, path);
  GError* error = nullptr;
  if (!file) {
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the bundle folder");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Served on the UI thread: a FIFO or a device in the folder must neither block the open nor be
  // read.
  const int fd = open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // Made before the close below, which could change errno.
    error = fd < 0 ? g_error_new(G_IO_ERROR, g_io_error_from_errno(errno), "%s", g_strerror(errno))
                   : g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "not a regular file");
    if (fd >= 0) close(fd);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // TRUE hands the descriptor to the stream, which closes it; the unref below drops only this
  // function's reference.
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(info.st_size),
                                   MimeType(*file).c_str());
  g_object_unref(stream);
}

std::optional<std::string> BundleFilePath(const std::string& bundleDir,
                                          std::string_view requestPath) {
  // Decoded before it is split, so "%2e%2e" is seen as ".." and "%2F" as a separator.
  char* decoded = g_uri_unescape_string(std::string(requestPath).c_str(), nullptr);
  if (!decoded) return std::nullopt;  // a bad escape or an encoded NUL
  const std::string path(decoded);
  g_free(decoded);
  std::string joined = bundleDir;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    // Empty segments vanish: "/img//a.png" gives bundleDir + "/img/a.png".
    if (!segment.empty()) (joined += '/') += segment;
    start = end + 1;
  }
  // Nothing but slashes names the folder itself, not a file.
  if (joined == bundleDir) return std::nullopt;
  char root[PATH_MAX];
  char resolved[PATH_MAX];
  if (!realpath(bundleDir.c_str(), root)) return std::nullopt;
  // A missing file is still named, so that the open in Serve fails and reports that; any other
  // failure refuses the path.
  if (!realpath(joined.c_str(), resolved))
    return errno == ENOENT ? std::optional(joined) : std::nullopt;
  // The slash at the end keeps a sibling out: "/srv/app-old/x" starts with "/srv/app" but not with
  // "/srv/app/".
  const std::string rootPrefix = std::string(root) + "/";
  if (std::string_view(resolved).substr(0, rootPrefix.size()) != rootPrefix) return std::nullopt;
  return std::string(resolved);
}

}  // namespace pandrel::host::webkit
