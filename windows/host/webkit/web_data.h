// The page's web storage (localStorage, IndexedDB, cookies), kept in a folder across runs, as a
// desktop program's data is.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace pandrel::host::webkit {

// A web context that keeps its storage in `folder`.
WebKitWebContext* PersistentContext(const std::string& folder);

// libsoup's cookie database at `path`, made now unless it is there, one process at a time.
void MakeCookieDatabase(const std::string& path);

}  // namespace pandrel::host::webkit
