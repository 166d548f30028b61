/*
 * Keeps the view on the application's page and turns Blobs the page opens into saved files. Decide
 * allows a few kinds of navigation and refuses the rest; a Blob gets through as a navigation, and
 * its response is then converted into a download. That download reaches OnDownload, which checks
 * where it came from and connects the handlers that ask the user for a place and report the
 * outcome. TellPage sends that outcome back to the page as an event. The download object carries
 * the state between these steps, a mark on it showing that the page has been told.
 */
#include "host/webkit/navigation_policy.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/webkit/page_server.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "support/debug_log.h"

namespace pandrel::host::webkit {
namespace {

// Without a '#', find gives npos and substr returns the whole string, so "page" and "page#a" both
// give "page".
std::string WithoutFragment(std::string_view uri) {
  return std::string(uri.substr(0, uri.find('#')));
}

// A Blob of the application's own page, as the page makes them for what it saves.
bool IsOwnBlob(std::string_view uri) {
  const std::string prefix = std::string("blob:") + kPageUri;
  // substr stops at the end of a shorter string, so a URI shorter than the prefix just compares
  // unequal.
  return uri.substr(0, prefix.size()) == prefix;
}

gboolean TrimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Works on a copy, because removing an item changes the menu's own list while the loop walks it.
  // The copy is shallow: only its nodes are freed below.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  // TRUE from "context-menu" keeps WebKit from showing the menu, here an empty one.
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

}  // namespace

// Tries Documents, then Downloads, then falls back to the home folder. A special folder may be
// unset (null) or configured but missing on disk, so each is checked before it is used.
std::string SaveDialogFolder() {
  for (const GUserDirectory folder : {G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD}) {
    const char* path = g_get_user_special_dir(folder);
    if (path && g_file_test(path, G_FILE_TEST_IS_DIR)) return path;
  }
  return g_get_home_dir();
}

namespace {

// One download: the user picks where it goes (the name the page suggested first, overwriting only
// after GTK's confirmation), or cancels it.
void AskWhereToSave(WebKitDownload* download, const char* suggested, GtkWindow* window) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(pandrel::platform::gtk::kSaveFileTitle, window,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The suggested name may contain a path; only its last part is kept, so "a/b.txt" is offered as
  // "b.txt". A null or empty suggestion becomes "download".
  gchar* name = g_path_get_basename(suggested && *suggested ? suggested : "download");
  gtk_file_chooser_set_current_folder(chooser, SaveDialogFolder().c_str());
  gtk_file_chooser_set_current_name(chooser, name);
  g_free(name);
  // The dialog answers after this function has returned; this reference keeps the download alive
  // until the response handler releases it.
  g_object_ref(download);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, WebKitDownload* download) {
                     // Any response but accept leaves the path null, and so does a chosen file
                     // without a local path; both cancel the download.
                     gchar* path = response == GTK_RESPONSE_ACCEPT
                                       ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))
                                       : nullptr;
                     if (path) {
                       // Set before the destination, since WebKit otherwise fails a download whose
                       // target file exists.
                       webkit_download_set_allow_overwrite(download, TRUE);  // the user confirmed
                       webkit_download_set_destination(download, path);
                     } else {
                       // Cancelling raises "failed" with the cancelled-by-user error, which is how
                       // the page comes to hear "cancelled".
                       webkit_download_cancel(download);
                     }
                     g_free(path);
                     g_object_unref(download);
                     // Not while the dialog is still telling of its response.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         +[](gpointer dialog) -> gboolean {
                           // Drops the reference gtk_file_chooser_native_new gave; GTK does not
                           // own a native dialog, so without this it would leak.
                           g_object_unref(dialog);
                           return G_SOURCE_REMOVE;
                         },
                         d, nullptr);
                   }),
                   download);
  pandrel::platform::gtk::ShowFileChooser(dialog);
}

constexpr char kToldPage[] = "pandrel-told-page";

// A "pandrel-download" event in the page that started `download`: { outcome, path, error }, the
// values passed as arguments, never spliced into the script.
void TellPage(WebKitDownload* download, const char* outcome, const char* error) {
  // Marked even when there is no view left to tell. The "finished" handler reads the mark, because
  // WebKit emits "finished" after "failed" too and the page would otherwise hear "saved" for a
  // failed download.
  g_object_set_data(G_OBJECT(download), kToldPage, GINT_TO_POINTER(1));
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  // Null when the download ended before a place was chosen; g_variant_new_string does not take
  // null, so the page gets an empty path.
  const char* destination = webkit_download_get_destination(download);
  // Each key of this dictionary becomes a variable of the same name in the script, so the keys
  // must match the names used in `detail`.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "outcome", g_variant_new_string(outcome));
  g_variant_builder_add(&args, "{sv}", "path",
                        g_variant_new_string(destination ? destination : ""));
  g_variant_builder_add(&args, "{sv}", "error", g_variant_new_string(error));
  webkit_web_view_call_async_javascript_function(
      view,
      "window.dispatchEvent(new CustomEvent('pandrel-download', "
      "{ detail: { outcome, path, error } }));",
      -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

NavigationPolicy::NavigationPolicy(WebKitWebView* view, WebKitWebContext* context, void* window)
    : view_(view), context_(context), window_(window) {
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     NavigationPolicy* self) -> gboolean { return self->Decide(decision, type); }),
      this);
  // Returning no widget means no new view is made for a page that asks for a window.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // This handler and the "create" one get no pointer to the policy. The destructor disconnects by
  // `this` and so leaves them connected, which is harmless to them as they use nothing of the
  // object.
  g_signal_connect(view, "context-menu", G_CALLBACK(TrimContextMenu), nullptr);
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download,
                                  NavigationPolicy* self) { self->OnDownload(download); }),
                   this);
}

NavigationPolicy::~NavigationPolicy() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
}

// Returns TRUE when the decision has been answered here and FALSE to leave it to WebKit's default.
// Only responses can get FALSE; navigations and new windows are always answered, with "ignore"
// unless a rule below allows them.
int NavigationPolicy::Decide(void* d, int type) {
  auto* decision = static_cast<WebKitPolicyDecision*>(d);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // A Blob the page opens is saved, never shown in place of the application.
    if (uri && IsOwnBlob(uri) &&
        webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // Turns the response into a download, which then arrives at OnDownload through
      // "download-started".
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool reload =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    const char* current = webkit_web_view_get_uri(view_);
    // The expected URI is good for one navigation: it is cleared on the first match, so a later
    // attempt at the same address needs another reason to pass.
    const bool ours = !reload && !expectedUri_.empty() && uri == expectedUri_;
    // Moving within the page is allowed: from "page#a" to "page#b" passes, while "page" has no '#'
    // and "other#b" differs before it, so neither counts as a fragment move.
    const bool fragment = !reload && current && uri.find('#') != std::string::npos &&
                          WithoutFragment(uri) == WithoutFragment(current);
    // An own Blob must pass here, or its response would never come up for the branch above to turn
    // into a download.
    if (ours || fragment || (!reload && IsOwnBlob(uri))) {
      if (ours) expectedUri_.clear();
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    PANDREL_DEBUG(support::kLogHost, "refused %s to %s", reload ? "a reload" : "navigation",
                  support::Printable(uri, 500).c_str());
    // WebKit's own reload is refused in each case; the callback, when set, does the reloading
    // instead.
    if (reload && reload_) reload_();
  } else {
    PANDREL_DEBUG(support::kLogHost, "refused a new window");
  }
  webkit_policy_decision_ignore(decision);  // other pages, reloads and new windows
  return TRUE;
}

void NavigationPolicy::OnDownload(void* d) {
  // The signal belongs to the context, which several views can share, so the view is compared as
  // well as the address. A refused download is cancelled before the handlers below are connected,
  // so the page gets no event for it.
  auto* download = static_cast<WebKitDownload*>(d);
  // Only what this page starts; anything else (nothing else should) is not saved anywhere.
  if (webkit_download_get_web_view(download) != view_ ||
      !IsOwnBlob(webkit_uri_request_get_uri(webkit_download_get_request(download)))) {
    PANDREL_DEBUG(support::kLogHost, "refused a download that is not the page's own");
    webkit_download_cancel(download);
    return;
  }
  // The page hears how its download ended: where it went, or that it did not.
  g_signal_connect(
      download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, gpointer) {
        // Separates the user closing the save dialog from a real failure such as a write error;
        // the message is passed along in both cases.
        const bool cancelled =
            g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
        TellPage(download, cancelled ? "cancelled" : "failed", error ? error->message : "");
      }),
      nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
                     // Without the mark no failure was reported, so the file was saved.
                     if (!g_object_get_data(G_OBJECT(download), kToldPage))
                       TellPage(download, "saved", "");
                   }),
                   nullptr);
  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, GtkWindow* window) -> gboolean {
        // Only opens the dialog; the download waits until the response handler sets a destination
        // or cancels.
        AskWhereToSave(download, suggested, window);
        return TRUE;  // the dialog answers later
      }),
      window_);
}

}  // namespace pandrel::host::webkit
