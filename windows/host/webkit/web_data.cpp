#include "host/webkit/web_data.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/file.h>
#include <unistd.h>

namespace pandrel::host::webkit {

WebKitWebContext* PersistentContext(const std::string& folder) {
  g_mkdir_with_parents(folder.c_str(), 0700);
  const std::string cookies = folder + "/cookies.sqlite";
  MakeCookieDatabase(cookies);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);
  return context;
}

// libsoup makes the database on first use and does not wait for SQLite's lock: two instances
// making it at once (started together for the first time) fail queries ("database is locked",
// "no such table") and one loses its cookies. Made here first, under a lock, it is there before
// any web process opens it; an existing one is not opened here at all.
void MakeCookieDatabase(const std::string& path) {
  const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return;  // a folder that cannot be written: the web process says so itself
  flock(lock, LOCK_EX);  // another instance holds it for a few milliseconds
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    g_object_unref(soup_cookie_jar_db_new(path.c_str(), FALSE));
  close(lock);
}

}  // namespace pandrel::host::webkit
